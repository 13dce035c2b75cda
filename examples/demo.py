#!/usr/bin/python3
"""Demo of the lumo_voice module."""
import lumo_voice


def main():
    print(f"lumo_voice {lumo_voice.__version__}")


if __name__ == "__main__":
    main()
