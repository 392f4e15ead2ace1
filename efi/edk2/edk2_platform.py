#!/usr/bin/env python3
"""Builds OVMF (OvmfPkgIa32X64, DEBUG, SMM and S3) from Debian's edk2 source
package with PirnBasePkg added as an integrator adds it, plus the test-only
stand-in modules of efi/edk2/PirnTestPkg.

    edk2_platform.py build --package BUILD/efi/edk2/PirnBasePkg --hub BUILD/efi/image/PirnHubDxe.efi [--cache DIR]

The workspace lives in the cache beside the unpacked source (see
edk2_cache.py): WORKSPACE holds the two packages and the platform's DSC and
FDF, copies of OvmfPkg's with the integrator's lines added; PACKAGES_PATH
finds everything else in the unpacked tree, which stays as Debian ships it.
Files are copied only when their content changed, so a second build redoes
only what changed. Prints the directory of OVMF_CODE.fd and OVMF_VARS.fd.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, HERE)
import edk2_cache  # noqa: E402
import make_depex  # noqa: E402

PLATFORM_DIR = "PirnOvmf"
DSC = "PirnOvmfIa32X64.dsc"
FDF = "PirnOvmfIa32X64.fdf"
OUTPUT = "Build/Ovmf3264/DEBUG_GCC5"

# The integrator's lines. The driver and its stand-ins go into DXEFV; the
# platform-data stand-in runs from the APRIORI list right after the PCD
# driver, so the data is in place before the DXE core dispatches anything
# else.
DRIVER_INF = "PirnBasePkg/PirnBaseDxe/PirnBaseDxe.inf"
TEST_INFS = ["PirnTestPkg/PirnPlatformData/PirnPlatformData.inf", "PirnTestPkg/PirnHubDxe/PirnHubDxe.inf",
             "PirnTestPkg/PirnClient/PirnClient.inf", "PirnTestPkg/PirnSmiHandler/PirnSmiHandler.inf"]
APRIORI_INFS = ["PirnTestPkg/PirnPlatformData/PirnPlatformData.inf"]
BINARY_RULE = [
    "[Rule.Common.DXE_DRIVER.BINARY]",
    "  FILE DRIVER = $(NAMED_GUID) {",
    "    DXE_DEPEX DXE_DEPEX Optional      |.depex",
    "    PE32      PE32                    |.efi",
    "    UI        STRING=\"$(MODULE_NAME)\" Optional",
    "    VERSION   STRING=\"$(INF_VERSION)\" Optional BUILD_NUM=$(BUILD_NUMBER)",
    "  }",
]
# DEBUG build; the DXE core also logs how it evaluates each dependency
# expression (DEBUG_DISPATCH, 0x80, added to OVMF's 0x8000004F).
BUILD_DEFINES = ["-D", "SMM_REQUIRE=TRUE", "-D", "BUILD_SHELL=FALSE",
                 "--pcd", "gEfiMdePkgTokenSpaceGuid.PcdDebugPrintErrorLevel=0x800000CF"]


class PlatformError(Exception):
    pass


def sync_file(source, target):
    """Copies source to target when the contents differ; True if copied."""
    with open(source, "rb") as handle:
        data = handle.read()
    if os.path.isfile(target):
        with open(target, "rb") as handle:
            if handle.read() == data:
                return False
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(source, target)
    return True


def sync_tree(source, target, extra=None):
    """Makes target hold the files of source, plus extra (relative path:
    source file), copying only what changed."""
    wanted = dict(extra or {})
    for root, _, files in os.walk(source):
        for name in files:
            wanted[os.path.relpath(os.path.join(root, name), source)] = os.path.join(root, name)
    for relative, path in wanted.items():
        sync_file(path, os.path.join(target, relative))
    for root, _, files in os.walk(target):
        for name in files:
            relative = os.path.relpath(os.path.join(root, name), target)
            if relative not in wanted:
                os.remove(os.path.join(root, name))


def write_if_changed(path, text):
    write_bytes_if_changed(path, text.encode("utf-8"))


def write_bytes_if_changed(path, data):
    if os.path.isfile(path):
        with open(path, "rb") as handle:
            if handle.read() == data:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)


def insert_after(lines, predicate, new_lines, what):
    for index, line in enumerate(lines):
        if predicate(line.strip()):
            indent = line[:len(line) - len(line.lstrip())]
            lines[index + 1:index + 1] = [indent + entry if entry else entry for entry in new_lines]
            return
    raise PlatformError(f"the platform file has no {what} to add the driver's lines after")


def platform_files(tree):
    """The DSC and FDF of OvmfPkgIa32X64 with the integrator's lines. The
    originals use CRLF line ends, and so do the copies."""
    with open(os.path.join(tree, "OvmfPkg", "OvmfPkgIa32X64.dsc"), encoding="utf-8") as handle:
        dsc = handle.read().replace("\r\n", "\n").split("\n")
    with open(os.path.join(tree, "OvmfPkg", "OvmfPkgIa32X64.fdf"), encoding="utf-8") as handle:
        fdf = handle.read().replace("\r\n", "\n").split("\n")

    # Includes named relative to OvmfPkg become workspace paths.
    for lines in (dsc, fdf):
        for index, line in enumerate(lines):
            fields = line.split()
            if len(fields) == 2 and fields[0] == "!include" and "/" not in fields[1]:
                lines[index] = line.replace(fields[1], "OvmfPkg/" + fields[1])
    for index, line in enumerate(dsc):
        if line.strip().startswith("FLASH_DEFINITION"):
            dsc[index] = line.split("=")[0] + f"= {PLATFORM_DIR}/{FDF}"
            break
    else:
        raise PlatformError("the platform DSC has no FLASH_DEFINITION")
    insert_after(dsc, lambda line: line.startswith("[Components.X64]"),
                 ["  " + DRIVER_INF] + ["  " + inf for inf in TEST_INFS], "[Components.X64] section")

    insert_after(fdf, lambda line: line.replace(" ", "") == "INFMdeModulePkg/Universal/PCD/Dxe/Pcd.inf",
                 ["INF  " + inf for inf in APRIORI_INFS], "PCD driver in the APRIORI list")
    # The stand-ins ahead of the driver: where both are ready in the same
    # pass, the DXE core starts them in this order.
    insert_after(fdf, lambda line: line.replace(" ", "") == "INFMdeModulePkg/Core/Dxe/DxeMain.inf",
                 ["INF  " + inf for inf in TEST_INFS] + ["INF  " + DRIVER_INF], "DXE core in DXEFV")
    if not any(line.strip() == BINARY_RULE[0] for line in fdf):
        fdf += [""] + BINARY_RULE + [""]
    return "\r\n".join(dsc), "\r\n".join(fdf)


def build_environment(cache, tree):
    work = os.path.join(cache, "work")
    env = dict(os.environ)
    env.update({
        "WORKSPACE": work,
        "PACKAGES_PATH": f"{work}:{tree}",
        "EDK_TOOLS_PATH": os.path.join(tree, "BaseTools"),
        "CONF_PATH": os.path.join(work, "Conf"),
    })
    for name in ("CFLAGS", "CXXFLAGS", "LDFLAGS", "MAKEFLAGS"):
        env.pop(name, None)
    return work, env


def build(package, hub, cache, extra_defines=(), log=None):
    """Builds the platform; hub is the hub stand-in's image (PirnHubDxe.efi)
    of the project's own cross build."""
    tree = edk2_cache.prepare(cache)
    work, env = build_environment(cache, tree)
    os.makedirs(os.path.join(work, "Conf"), exist_ok=True)
    sync_tree(package, os.path.join(work, "PirnBasePkg"))
    hub_depex = os.path.join(cache, "PirnHubDxe.depex")
    write_bytes_if_changed(hub_depex, make_depex.encode(["gEfiCpuArchProtocolGuid"]))
    sync_tree(os.path.join(HERE, "PirnTestPkg"), os.path.join(work, "PirnTestPkg"),
              {"PirnHubDxe/PirnHubDxe.efi": hub, "PirnHubDxe/PirnHubDxe.depex": hub_depex})
    dsc, fdf = platform_files(tree)
    write_if_changed(os.path.join(work, PLATFORM_DIR, DSC), dsc)
    write_if_changed(os.path.join(work, PLATFORM_DIR, FDF), fdf)
    command = (f". '{tree}/edksetup.sh' BaseTools >/dev/null && build -p {PLATFORM_DIR}/{DSC} -a IA32 -a X64 "
               f"-t GCC5 -b DEBUG -n 2 " + " ".join(BUILD_DEFINES + list(extra_defines)))
    started = time.monotonic()
    log = log or os.path.join(cache, "platform-build.log")
    with open(log, "w", encoding="utf-8") as handle:
        result = subprocess.run(["bash", "-c", command], cwd=work, env=env, stdout=handle, stderr=subprocess.STDOUT,
                                check=False)
    elapsed = time.monotonic() - started
    if result.returncode != 0:
        with open(log, encoding="utf-8", errors="replace") as handle:
            lines = handle.read().splitlines()
        errors = [line for line in lines if "error" in line.lower()][:10] or lines[-15:]
        raise PlatformError(f"the platform build failed (exit {result.returncode}, log {log}):\n" + "\n".join(errors))
    output = os.path.join(work, OUTPUT, "FV")
    return output, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["build"])
    parser.add_argument("--package", required=True, help="the assembled PirnBasePkg")
    parser.add_argument("--hub", required=True, help="the hub stand-in's image, PirnHubDxe.efi")
    parser.add_argument("--cache", default=edk2_cache.default_cache(), help="cache directory")
    args = parser.parse_args()
    try:
        output, elapsed = build(os.path.abspath(args.package), os.path.abspath(args.hub), os.path.abspath(args.cache))
    except (edk2_cache.SetupError, PlatformError) as error:
        print(f"platform build: {error}", file=sys.stderr)
        return 1
    print(f"{output} ({elapsed:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
