"""The sides of a comparison: this build and the others given with --before NAME=PROGRAM."""
import os
import sys


THIS = "this build"


def sides_of(program, before):
    """This build's program and each --before NAME=PROGRAM, by name, each checked to be built."""
    programs = {THIS: os.path.abspath(program)}
    for b in before:
        name, sep, path = b.partition("=")
        if not sep or not name or name in programs:
            sys.exit(f"--before {b}: want NAME=PROGRAM, each NAME once")
        programs[name] = os.path.abspath(path)
    for p in programs.values():
        if not os.access(p, os.X_OK):
            sys.exit(f"{p}: not built")
    return programs
