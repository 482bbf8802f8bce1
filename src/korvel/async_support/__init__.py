"""Running `async def` tasks for the native worker pool."""
