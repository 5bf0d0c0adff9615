"""How the installed tree's checks end: a count, every failure, a status."""


def report(counted, failures):
    """Prints "<counted>, N failures" and each failure; 1 when there is one, else 0."""
    print(f"{counted}, {len(failures)} failures")
    for failure in failures:
        print(failure)
    return 1 if failures else 0
