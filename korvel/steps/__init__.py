"""Durable steps of a task (the step API arrives with the durable-steps engine)."""
