#!/usr/bin/env python3
"""The front door (./pirn) against stand-ins for the Debian tools.

Each case copies the script into a scratch tree with its own package list and
runs it with a PATH that holds stand-ins for id, sudo, dpkg-query, apt-get,
apt-cache and cmake (each logs its calls) and the ordinary tools the script
uses, nothing else. The stand-ins hold a small package database: apt-get
install marks packages installed unless told to fail like apt does.

Run by ctest as pirn_frontdoor: frontdoor_test.py PATH/TO/pirn
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

PIRN = None

PACKAGE_LIST = """\
# Debian packages (a list for the test; '#' starts a comment)
# with a header that is no section

# Build
cmake
g++   # a comment after a package

# Host libraries
libfoo-dev

# Suite
python3

# Real firmware: OVMF under QEMU
qemu-system-x86
ovmf
"""

STUBS = {
    "id": r"""#!/bin/bash
echo "id $*" >> "$STUB_DIR/calls"
[ "$1" = "-u" ] && echo "${STUB_UID:-0}"
""",
    "sudo": r"""#!/bin/bash
echo "sudo $*" >> "$STUB_DIR/calls"
case "${STUB_SUDO:-works}" in
  works) [ "$*" = "-n true" ] && exit 0; STUB_UID=0 exec "$@" ;;
  password) [ "$1" = "-n" ] && { echo "sudo: a password is required" >&2; exit 1; }
            echo "sudo: no tty present and no askpass program specified" >&2; exit 1 ;;
esac
exit 1
""",
    "dpkg-query": r"""#!/bin/bash
echo "dpkg-query $*" >> "$STUB_DIR/calls"
package=${!#}
if grep -qxF -- "$package" "$STUB_DIR/installed"; then printf 'ii '; exit 0; fi
echo "dpkg-query: no packages found matching $package" >&2
exit 1
""",
    "apt-get": r"""#!/bin/bash
echo "apt-get $*" >> "$STUB_DIR/calls"
[ "$(id -u)" = 0 ] || { echo "E: Could not open lock file - open (13: Permission denied)" >&2; exit 100; }
case " $* " in
  *" update "*)
    if [ -n "${STUB_UPDATE_FAIL:-}" ]; then
      echo "E: The repository 'file:/nonexistent/debian bookworm Release' does not have a Release file." >&2
      exit 100
    fi
    exit 0 ;;
  *" install "*)
    for package in "$@"; do
      case "$package" in -*|install) continue ;; esac
      if [ -n "${STUB_INSTALL_FAIL:-}" ]; then
        echo "E: Unable to locate package $package" >&2
        exit 100
      fi
    done
    for package in "$@"; do
      case "$package" in -*|install) continue ;; esac
      echo "$package" >> "$STUB_DIR/installed"
    done
    exit 0 ;;
esac
exit 100
""",
    "apt-cache": r"""#!/bin/bash
echo "apt-cache $*" >> "$STUB_DIR/calls"
package=${!#}
echo "$package:"
echo "  Installed: (none)"
if printf '%s\n' ${STUB_NO_CANDIDATE:-} | grep -qxF -- "$package"; then
  echo "  Candidate: (none)"
else
  echo "  Candidate: 1.0-1"
fi
""",
    "cmake": r"""#!/bin/bash
echo "cmake $*" >> "$STUB_DIR/calls"
echo "cwd $PWD" >> "$STUB_DIR/calls"
case "$*" in
  "--workflow --preset run") echo "VERDICT: GOOD" ;;
  "--workflow --preset test")
    mkdir -p build/asan/Testing/Temporary
    if [ -n "${STUB_SKIP:-}" ]; then
      cat > build/asan/Testing/Temporary/LastTest.log <<EOF
1/2 Testing: pirn_a
1/2 Test: pirn_a
Output:
----------------------------------------------------------
ok
<end of output>
2/2 Testing: $STUB_SKIP
2/2 Test: $STUB_SKIP
Command: "/usr/bin/sh" "-c" "echo 'SKIPPED: the wrong place to read'; exit 77"
Output:
----------------------------------------------------------
SKIPPED: qemu-system-x86_64 not found
<end of output>
Test Skipped.
EOF
      printf '100%% tests passed, 0 tests failed out of 2\n\nThe following tests did not run:\n\t  2 - %s (Skipped)\n' "$STUB_SKIP"
    else
      printf '100%% tests passed, 0 tests failed out of 2\n'
    fi
    exit "${STUB_CTEST_STATUS:-0}" ;;
esac
""",
}

# Ordinary tools the script may use, linked in from the machine.
TOOLS = ["bash", "env", "awk", "sed", "grep", "xargs", "mktemp", "tee", "rm", "dirname", "cat", "mkdir", "printf"]


class FrontDoor(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pirn-frontdoor-")
        self.root = os.path.join(self.tmp, "tree")
        self.stubs = os.path.join(self.tmp, "stubs")
        os.makedirs(os.path.join(self.root, "setup"))
        os.makedirs(self.stubs)
        shutil.copy(PIRN, os.path.join(self.root, "pirn"))
        with open(os.path.join(self.root, "setup", "debian-packages.txt"), "w") as f:
            f.write(PACKAGE_LIST)
        for name, text in STUBS.items():
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        for tool in TOOLS:
            found = shutil.which(tool)
            if found and not os.path.exists(os.path.join(self.stubs, tool)):
                os.symlink(os.path.realpath(found), os.path.join(self.stubs, tool))
        open(os.path.join(self.stubs, "installed"), "w").close()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def installed(self, *packages):
        with open(os.path.join(self.stubs, "installed"), "a") as f:
            f.writelines(p + "\n" for p in packages)

    def run_pirn(self, *args, **env):
        environment = {"PATH": self.stubs, "STUB_DIR": self.stubs, "HOME": self.tmp, "TMPDIR": self.tmp}
        environment.update({k: str(v) for k, v in env.items()})
        sudo, hidden = os.path.join(self.stubs, "sudo"), os.path.join(self.tmp, "sudo.absent")
        if env.get("STUB_SUDO") == "absent" and os.path.exists(sudo):
            os.rename(sudo, hidden)
        elif env.get("STUB_SUDO") != "absent" and os.path.exists(hidden):
            os.rename(hidden, sudo)
        calls = os.path.join(self.stubs, "calls")
        if os.path.exists(calls):
            os.remove(calls)
        result = subprocess.run([os.path.join(self.root, "pirn"), *args], env=environment, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
            result.calls = [line.rstrip("\n") for line in f]
        return result

    def calls_of(self, result, tool):
        return [c for c in result.calls if c.split(" ", 1)[0] == tool]

    def assert_one_message(self, result, missing, sudo):
        """The stop: non-zero, no configure, one message naming the packages and the command."""
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.calls_of(result, "cmake"), [], "configure must not run")
        self.assertFalse(os.path.exists(os.path.join(self.root, "build")))
        lines = [line for line in result.stderr.splitlines() if line.startswith("pirn:")]
        stops = [line for line in lines if "cannot install" in line]
        self.assertEqual(len(stops), 1, result.stderr)
        for package in missing:
            self.assertIn(package, stops[0])
        prefix = "sudo " if sudo else ""
        command = prefix + "apt-get install -y --no-install-recommends " + " ".join(missing)
        self.assertTrue(result.stderr.rstrip().endswith(command), result.stderr)

    def test_everything_present_installs_nothing_and_says_nothing(self):
        self.installed("cmake", "g++", "libfoo-dev", "python3", "qemu-system-x86", "ovmf")
        for command, preset in (("run", "run"), ("test", "test")):
            with self.subTest(command=command):
                result = self.run_pirn(command, STUB_UID=1000, STUB_SUDO="absent")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([line for line in result.stderr.splitlines() if line.startswith("pirn:")], [])
                self.assertEqual(self.calls_of(result, "apt-get"), [])
                self.assertEqual(self.calls_of(result, "sudo"), [])
                self.assertEqual(self.calls_of(result, "cmake"), ["cmake --workflow --preset " + preset])
                self.assertIn("cwd " + self.root, result.calls)

    def test_run_installs_only_its_own_missing_packages_then_builds(self):
        self.installed("g++")
        result = self.run_pirn("run", STUB_UID=0)
        self.assertEqual(result.returncode, 0, result.stderr)
        apt = self.calls_of(result, "apt-get")
        self.assertEqual(len(apt), 2, apt)
        self.assertIn("update", apt[0])
        # python3 (Suite) and the firmware packages are not what "run" needs.
        self.assertTrue(apt[1].endswith("install -y -q --no-install-recommends cmake libfoo-dev"), apt[1])
        self.assertEqual(self.calls_of(result, "cmake"), ["cmake --workflow --preset run"])
        self.assertIn("VERDICT: GOOD", result.stdout)

    def test_through_sudo_when_not_root(self):
        self.installed("cmake", "g++")
        result = self.run_pirn("run", STUB_UID=1000, STUB_SUDO="works")
        self.assertEqual(result.returncode, 0, result.stderr)
        sudo = [c for c in self.calls_of(result, "sudo") if "-n true" not in c]
        self.assertEqual(len(sudo), 2, sudo)
        self.assertIn("apt-get update", sudo[0])
        self.assertIn("apt-get install -y -q --no-install-recommends libfoo-dev", sudo[1])

    def test_cannot_install_stops_with_one_message(self):
        cases = [
            # (name, environment, sudo prefix in the command, apt's error shown)
            ("not root, no sudo", {"STUB_UID": 1000, "STUB_SUDO": "absent"}, True, None),
            ("not root, sudo wants a password, no terminal", {"STUB_UID": 1000, "STUB_SUDO": "password"}, True, None),
            ("root, broken package source", {"STUB_UID": 0, "STUB_UPDATE_FAIL": 1}, False,
             "E: The repository 'file:/nonexistent/debian bookworm Release' does not have a Release file."),
            ("root, no package source", {"STUB_UID": 0, "STUB_INSTALL_FAIL": 1}, False,
             "E: Unable to locate package cmake"),
        ]
        for name, env, sudo, apt_error in cases:
            with self.subTest(name):
                result = self.run_pirn("run", **env)
                self.assert_one_message(result, ["cmake", "g++", "libfoo-dev"], sudo)
                if apt_error is None:
                    self.assertEqual(self.calls_of(result, "apt-get"), [])
                else:
                    lines = result.stderr.splitlines()
                    self.assertIn(apt_error, lines)
                    stop = next(i for i, line in enumerate(lines) if "cannot install" in line)
                    self.assertLess(lines.index(apt_error), stop, "apt's error comes first")

    def test_a_second_run_after_a_failed_one_works(self):
        failed = self.run_pirn("run", STUB_UID=0, STUB_INSTALL_FAIL=1)
        self.assert_one_message(failed, ["cmake", "g++", "libfoo-dev"], False)
        again = self.run_pirn("run", STUB_UID=0)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.calls_of(again, "cmake"), ["cmake --workflow --preset run"])

    def test_firmware_packages_the_sources_lack_are_left_out_and_the_skip_named(self):
        self.installed("cmake", "g++", "libfoo-dev")
        result = self.run_pirn("test", STUB_UID=0, STUB_NO_CANDIDATE="qemu-system-x86 ovmf",
                               STUB_SKIP="pirn_efi_smoke")
        self.assertEqual(result.returncode, 0, result.stderr)
        install = [c for c in self.calls_of(result, "apt-get") if " install " in c]
        self.assertEqual(len(install), 1, install)
        self.assertTrue(install[0].endswith("--no-install-recommends python3"), install[0])
        self.assertIn("qemu-system-x86 ovmf", result.stderr)
        # The skip is named, with the test's reason, as the last word.
        last = result.stderr.rstrip().splitlines()[-1]
        self.assertIn("pirn_efi_smoke", last)
        self.assertIn("qemu-system-x86_64 not found", last)

    def test_firmware_packages_the_sources_carry_are_installed(self):
        self.installed("cmake", "g++", "libfoo-dev", "python3")
        result = self.run_pirn("test", STUB_UID=0)
        self.assertEqual(result.returncode, 0, result.stderr)
        install = [c for c in self.calls_of(result, "apt-get") if " install " in c]
        self.assertEqual(len(install), 1, install)
        self.assertTrue(install[0].endswith("--no-install-recommends qemu-system-x86 ovmf"), install[0])
        self.assertNotIn("skipped", result.stderr)

    def test_a_failing_suite_fails_the_command(self):
        self.installed("cmake", "g++", "libfoo-dev", "python3", "qemu-system-x86", "ovmf")
        result = self.run_pirn("test", STUB_UID=0, STUB_CTEST_STATUS=8)
        self.assertEqual(result.returncode, 8, result.stderr)

    def test_packages_lists_by_command(self):
        for command, expected in (("run", "cmake g++ libfoo-dev"),
                                  ("test", "cmake g++ libfoo-dev python3 qemu-system-x86 ovmf")):
            with self.subTest(command=command):
                result = self.run_pirn("packages", command)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.strip(), expected)

    def test_bad_usage(self):
        for args in ((), ("build",), ("run", "extra"), ("packages", "fuzz")):
            with self.subTest(args=args):
                result = self.run_pirn(*args, STUB_UID=0)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(self.calls_of(result, "cmake"), [])
                self.assertEqual(self.calls_of(result, "apt-get"), [])


if __name__ == "__main__":
    PIRN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
