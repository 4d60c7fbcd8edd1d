"""Runs a test script inside a network namespace of its own (loopback only), so the program's
port 46285 and its single-instance socket are private to the test. Exit status 77: skipped."""
import os
import shutil
import subprocess
import sys


def run_inside(prefix, script, args):
    if os.geteuid() != 0:
        print("needs root for a network namespace")
        return 77
    for tool in ("Xvfb", "openbox", "dbus-daemon", "xdotool", "xprop", "xwininfo"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed")
            return 77
    ns = f"{prefix}-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        return subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", script, "--inside"]
                              + args).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)


def main_or_inside(prefix, script):
    """True when running inside the namespace; otherwise runs the script there and exits."""
    if "--inside" in sys.argv:
        sys.argv.remove("--inside")
        return True
    sys.exit(run_inside(prefix, script, sys.argv[1:]))


def run_program_tests(prefix, script, module):
    """The entry of a window test: inside its namespace, reads --program and --shots into the
    module's PROGRAM and SHOTS and runs its unittest cases."""
    import argparse
    import unittest
    if not main_or_inside(prefix, script):
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--shots", required=True)
    args, rest = parser.parse_known_args()
    module.PROGRAM = args.program
    module.SHOTS = args.shots
    os.makedirs(args.shots, exist_ok=True)
    unittest.main(module=module, argv=[sys.argv[0]] + rest, verbosity=2)
