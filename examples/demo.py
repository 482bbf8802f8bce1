"""The korvel demo: loads the native engine and shows what it reports."""

import korvel
from korvel import _korvel


def main() -> None:
    print(f"korvel {korvel.__version__}: native engine {_korvel.__name__} loaded")


if __name__ == "__main__":
    main()
