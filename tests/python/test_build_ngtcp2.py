"""scripts/build-ngtcp2, offline: a copy of the script with patches of its own runs against a
stand-in for apt's fetching (a small source tree, and archives that refuse as apt reports it) and
for CMake (a "library" that is the patched source file, with the compiler settings the build got),
so the patch step, the stamp, the folder and concurrent runs are checked in seconds without
building the real library; apt's own configuration (which archives there are, and what their
Release files say) is the real apt's, and the failures to fetch run the real apt against an
archive on a closed loopback port, an unsigned one served on loopback, and a proxy on loopback
that never answers."""
import concurrent.futures
import functools
import grp
import hashlib
import http.server
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import textwrap
import threading
import time

import pytest

SOURCE_DIR = os.environ.get("LUMO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "build-ngtcp2")

pytestmark = pytest.mark.skipif(bool(os.environ.get("LUMO_SANITIZE")),
                                reason="the script is checked once, from the release tree")

ORIGINAL = textwrap.dedent("""\
    int first(void) {
      return 1;
    }

    int second(void) {
      return 2;
    }
    """)
FIRST_FIX = ORIGINAL.replace("return 1;", "return 10;")
BOTH_FIXES = FIRST_FIX.replace("return 2;", "return 20;")

FIRST_PATCH = """\
The first fix

--- a/lib/ngtcp2_conn.c
+++ b/lib/ngtcp2_conn.c
@@ -1,3 +1,3 @@
 int first(void) {
-  return 1;
+  return 10;
 }
"""
SECOND_PATCH = """\
The second fix

--- a/lib/ngtcp2_conn.c
+++ b/lib/ngtcp2_conn.c
@@ -5,3 +5,3 @@
 int second(void) {
-  return 2;
+  return 20;
 }
"""

# apt-get: `update` and `source` stand in for the archives: `update` refuses each archive of the
# private index that $FAKE_REFUSALS names (lines "URI apt's message"), as apt does: failing for an
# error, succeeding after a warning (as for an archive that cannot be reached), while the others
# come through; `source` hands out the source tree from $FAKE_SOURCE with its .dsc, at the version
# asked for, or at $FAKE_ARCHIVE_VERSION, the only one the archive has when that is set.
# Everything else (indextargets) is apt's own. cmake: configuring writes the generated header and
# notes the compiler settings CMake and the compiler take from the environment, building writes the
# "library", which is the patched source file followed by those settings; each build is logged,
# and $FAKE_LEFT_RUNNING names where a build that leaves a process running (as a compiler
# launcher's server does) writes its id. The script passes the commands it runs only a fixed part
# of its environment, so the stand-ins read their FAKE_* settings from the file `settings` beside
# them (Checkout.run writes it).
FAKE_APT = """\
#!/bin/bash
. "$(dirname "$0")/settings"
case " $* " in
  *" update "*)
    status=0
    for arg; do case "$arg" in Dir::Etc::SourceList=*) list="${arg#*=}" ;; esac; done
    while read -r uri message; do
      if grep -qF " $uri " "$list"; then
        echo "$message" >&2
        case "$message" in E:*) status=100 ;; esac
      fi
    done <"${FAKE_REFUSALS:-/dev/null}"
    exit $status ;;
  *" source "*)
    version="${FAKE_ARCHIVE_VERSION:-9.9-1}"
    for arg; do case "$arg" in ngtcp2=*) version="${arg#*=}" ;; esac; done
    if [ -n "${FAKE_ARCHIVE_VERSION:-}" ] && [ "$version" != "$FAKE_ARCHIVE_VERSION" ]; then
      echo "E: Can not find version '$version' of package 'ngtcp2'" >&2
      exit 100
    fi
    cp -r "$FAKE_SOURCE" ngtcp2-0.12.1
    echo "Version: $version" >"ngtcp2_${version#*:}.dsc"
    exit 0 ;;
esac
exec /usr/bin/apt-get "$@"
"""
FAKE_CMAKE = """\
#!/bin/bash
. "$(dirname "$0")/settings"
if [ "$1" = --build ]; then
  echo "build $2" >>"$FAKE_LOG"
  sleep "${FAKE_BUILD_SECONDS:-0}"
  if [ -n "${FAKE_LEFT_RUNNING:-}" ]; then
    sleep 60 </dev/null >/dev/null 2>&1 &
    echo $! >"$FAKE_LEFT_RUNNING"
  fi
  mkdir -p "$2/lib" "$2/crypto"
  cat "$(cat "$2/source")/lib/ngtcp2_conn.c" "$2/compiler-settings" >"$2/lib/libngtcp2_static.a"
  echo crypto >"$2/crypto/libngtcp2_crypto_gnutls_static.a"
else
  echo "configure $*" >>"$FAKE_LOG"
  mkdir -p "$4/lib/includes/ngtcp2"
  echo "$2" >"$4/source"
  env | grep -E "^($COMPILER_ENVIRONMENT)=" | sort >"$4/compiler-settings"
  touch "$4/lib/includes/ngtcp2/version.h"
fi
"""
# What in an environment changes what CMake and the compiler make of the source: the compilers,
# their flags, launchers and search paths, pkg-config's, CMake's own and its package roots, the
# loader's (dropped from the tests' own environment, recorded by the stand-in CMake).
COMPILER_ENVIRONMENT = ("CC|CXX|CPP|[A-Z]*FLAGS|CPATH|C_INCLUDE_PATH|CPLUS_INCLUDE_PATH|OBJC_INCLUDE_PATH|"
                        "LIBRARY_PATH|GCC_EXEC_PREFIX|COMPILER_PATH|DEPENDENCIES_OUTPUT|SUNPRO_DEPENDENCIES|"
                        "PKG_CONFIG[A-Z_]*|CMAKE_[A-Z_]*|[A-Za-z0-9]+_ROOT|CCACHE_[A-Z_]*|LD_LIBRARY_PATH|LD_PRELOAD")
COMPILER_SETTINGS = re.compile(f"^({COMPILER_ENVIRONMENT})$")
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
VERSION = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libngtcp2-dev"],
                         capture_output=True, text=True).stdout


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # (A path in the text that is not UTF-8 is written as its bytes.)
    with open(path, "w", errors="surrogateescape") as f:
        f.write(text)
    os.chmod(path, mode)


DEBIAN = ("http://127.0.0.1:9/debian", "bookworm", "main", "Debian")


def apt_config(tmp_path, archives=(DEBIAN,), updated=True, settings=""):
    """An apt configuration whose archives (URI, suite, component, the origin their Release file
    names) are on a closed port on loopback (and whose proxy is too, so no run can reach a real
    archive), with apt's retries off and the given settings added. Once `updated`, apt's lists
    hold each archive's Release file and an empty package index, as apt-get update leaves them
    (named by the archive's address without its user information, as apt names them)."""
    lists = tmp_path / "apt-lists"
    parts = tmp_path / "apt-parts"
    lists.mkdir()
    parts.mkdir()
    write(str(tmp_path / "sources.list"), "".join(f"deb {uri} {suite} {component}\n"
                                                  for uri, suite, component, _ in archives))
    for uri, suite, component, origin in archives if updated else ():
        name = f"{re.sub(r'^[^/@]*@', '', uri.split('://', 1)[1]).replace('/', '_')}_dists_{suite}"
        write(str(lists / f"{name}_InRelease"),
              f"Origin: {origin}\nLabel: {origin}\nSuite: {suite}\nCodename: {suite}\nComponents: {component}\n")
        write(str(lists / f"{name}_{component}_binary-{ARCH}_Packages"), "")
    write(str(tmp_path / "apt.conf"), textwrap.dedent(f"""\
        Dir::Etc::SourceList "{tmp_path / 'sources.list'}";
        Dir::Etc::SourceParts "{parts}";
        Dir::State::Lists "{lists}";
        Dir::Cache "{tmp_path / 'apt-cache'}";
        Acquire::http::Proxy "http://127.0.0.1:9";
        Acquire::Retries "0";
        """) + settings)
    return str(tmp_path / "apt.conf")


class Checkout:
    """A copy of the script with the given patches (listed in its series in their order), the
    stand-ins on PATH, and the source tree the stand-in archive hands out."""

    def __init__(self, tmp_path, patches, source=ORIGINAL, archives=(DEBIAN,)):
        self.root = tmp_path
        self.script = str(tmp_path / "scripts" / "build-ngtcp2")
        os.makedirs(os.path.dirname(self.script))
        shutil.copy(SCRIPT, self.script)
        for name, text in patches.items():
            write(str(tmp_path / "scripts" / "ngtcp2" / name), text)
        write(str(tmp_path / "scripts" / "ngtcp2" / "series"), "".join(f"{name}\n" for name in patches))
        write(str(tmp_path / "fake-bin" / "apt-get"), FAKE_APT, 0o755)
        write(str(tmp_path / "fake-bin" / "cmake"), FAKE_CMAKE, 0o755)
        source_dir = tmp_path / "fake-source"
        write(str(source_dir / "lib" / "ngtcp2_conn.c"), source)
        for header in ("lib/includes/ngtcp2/ngtcp2.h", "crypto/includes/ngtcp2/ngtcp2_crypto.h",
                       "crypto/includes/ngtcp2/ngtcp2_crypto_gnutls.h"):
            write(str(source_dir / header), "")
        self.prefix = str(tmp_path / "deps" / "ngtcp2")
        self.log = str(tmp_path / "cmake.log")
        self.fake = {"FAKE_SOURCE": str(source_dir), "FAKE_LOG": self.log,
                     "COMPILER_ENVIRONMENT": COMPILER_ENVIRONMENT}
        self.settings()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("LD_PRELOAD", "ASAN_OPTIONS") and not COMPILER_SETTINGS.match(k)}
        self.env.update(PATH=f"{tmp_path / 'fake-bin'}:{os.environ['PATH']}", APT_CONFIG=apt_config(tmp_path, archives))

    def settings(self, **fake):
        """Writes the stand-ins' settings (the FAKE_* ones given for one run added), whole at once:
        runs at the same time read it."""
        path = str(self.root / "fake-bin" / "settings")
        new = f"{path}.{threading.get_ident()}"
        write(new, "".join(f"export {name}={shlex.quote(value)}\n" for name, value in dict(self.fake, **fake).items()))
        os.replace(new, path)

    def environment(self, env):
        """The environment of a run with the given variables; the FAKE_* ones go to the stand-ins'
        settings."""
        self.settings(**{name: value for name, value in env.items() if name.startswith("FAKE_")})
        return dict(self.env, **{name: value for name, value in env.items() if not name.startswith("FAKE_")})

    def run(self, **env):
        return subprocess.run([self.script, self.prefix], capture_output=True, text=True, timeout=60,
                              env=self.environment(env))

    def run_on_a_terminal(self):
        """A run started from a terminal (as make is, by hand) that no one answers on: its
        standard input and output are its controlling terminal, a pseudo-terminal. Gives the exit
        status and the standard error; a run that has not ended in 30 seconds fails the test."""
        controller, terminal = os.openpty()
        try:
            process = subprocess.Popen(["setsid", "--ctty", self.script, self.prefix], stdin=terminal,
                                       stdout=terminal, stderr=subprocess.PIPE, text=True, env=self.env)
        finally:
            os.close(terminal)
        try:
            _, stderr = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            os.close(controller)
        return process.returncode, stderr

    def start(self, **env):
        """A run in a session of its own, so that it can be killed whole."""
        return subprocess.Popen([self.script, self.prefix], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=self.environment(env), start_new_session=True)

    def builds(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line for line in f if line.startswith("build ")]

    def library(self):
        with open(os.path.join(self.prefix, "lib", "libngtcp2.a")) as f:
            return f.read()

    def leftovers(self):
        """Anything beside the installed folder other than the folder and its lock."""
        return sorted(set(os.listdir(os.path.dirname(self.prefix))) - {"ngtcp2", "ngtcp2.lock"})


@pytest.mark.parametrize("source, skipped", [
    (ORIGINAL, []),
    # a later Debian update that carries the first fix
    (FIRST_FIX, ["1-first.patch"]),
    (BOTH_FIXES, ["1-first.patch", "2-second.patch"]),
], ids=["neither-carried", "first-carried", "both-carried"])
def test_patches_the_source_already_carries_are_skipped_and_the_others_applied(tmp_path, source, skipped):
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH, "2-second.patch": SECOND_PATCH}, source)
    result = checkout.run()
    assert result.returncode == 0, result.stdout + result.stderr
    assert checkout.library() == BOTH_FIXES
    for name in ("1-first.patch", "2-second.patch"):
        assert (f"{name} is already in ngtcp2-0.12.1, skipped" in result.stdout) == (name in skipped), result.stdout
    last = f"build-ngtcp2: ngtcp2 {VERSION} with {2 - len(skipped)} patch(es) built into {checkout.prefix}"
    if skipped:
        last += f" ({len(skipped)} more already in the source)"
    assert result.stdout.splitlines()[-1] == last


@pytest.mark.parametrize("patch", [
    FIRST_PATCH.replace("return 1;", "return 3;"),
    # a file the source no longer has (a newer source), which patch would ask for
    FIRST_PATCH.replace("ngtcp2_conn.c", "ngtcp2_gone.c"),
], ids=["another-line", "a-file-not-in-the-source"])
def test_a_patch_that_does_not_apply_fails_without_asking_and_installs_nothing(tmp_path, patch):
    checkout = Checkout(tmp_path, {"1-first.patch": patch})
    returncode, stderr = checkout.run_on_a_terminal()
    assert returncode == 1, stderr
    assert "1-first.patch does not apply to ngtcp2-0.12.1" in stderr, stderr
    assert not os.path.exists(checkout.prefix)
    assert checkout.leftovers() == []


# The first function with the fix, once more after the others (the same lines at another place).
FIXED_ELSEWHERE = ORIGINAL + "\nint first(void) {\n  return 10;\n}\n"


@pytest.mark.parametrize("source, library", [
    # the fix's lines are in the source, but not where the patch says: the patch still applies there
    (FIXED_ELSEWHERE, FIXED_ELSEWHERE.replace("return 1;", "return 10;", 1)),
    # the fix is there, in a function that is no longer the patch's (one line of its context differs)
    (FIRST_FIX.replace("int first(void)", "int first(int unused)"), None),
    # the function the patch changes, a line further down than it says
    ("/* one line more */\n" + ORIGINAL, None),
    # another function with the line the patch changes, where the patch says (one line of its
    # context differs)
    (ORIGINAL.replace("int first(void)", "int other(void)"), None),
], ids=["fixed-lines-elsewhere", "fixed-with-other-context", "at-an-offset", "in-another-function"])
def test_a_patch_applies_exactly_where_it_says_or_the_run_fails_naming_it(tmp_path, source, library):
    """Each hunk applies, or is taken as already in the source, only at the line its header names
    with all its context as it is: patch's default would take it at any offset, or with up to two
    lines of the context left out, and succeed."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH}, source)
    result = checkout.run()
    assert "already in" not in result.stdout
    if library is not None:
        assert result.returncode == 0, result.stdout + result.stderr
        assert checkout.library() == library
        assert result.stdout.splitlines()[-1].endswith(" with 1 patch(es) built into " + checkout.prefix)
        return
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr.startswith("build-ngtcp2: 1-first.patch does not apply to ngtcp2-0.12.1 exactly where "
                                    "it says"), result.stderr
    assert result.stderr.endswith("The patch must be brought up to date with this source. Nothing was installed.\n")
    assert not os.path.exists(checkout.prefix)
    assert checkout.builds() == [] and checkout.leftovers() == []


@pytest.mark.parametrize("folder, linked, prefix", [
    ("co[1]", False, None),
    ("checkout", True, None),
    ("checkout", False, "deps/ng[1]"),
    # names in another encoding than the locale's (byte 0xff, which UTF-8 never has)
    (os.fsdecode(b"co\xff"), False, None),
    ("checkout", False, os.fsdecode(b"deps/ng\xff")),
], ids=["checkout-with-brackets", "through-a-symbolic-link", "prefix-with-brackets", "checkout-not-utf-8",
        "prefix-not-utf-8"])
def test_the_patches_and_the_default_folder_are_the_checkouts_however_the_script_is_reached(
        tmp_path, folder, linked, prefix):
    """Paths that are not patterns however they are spelt, the script's folder found through a
    symbolic link to it (from a folder that has no patches beside it), and paths the locale (an
    ordinary UTF-8 one) does not decode, which the script names as the bytes they are; a later
    run keeps the build."""
    checkout = Checkout(tmp_path / folder, {"1-first.patch": FIRST_PATCH, "2-second.patch": SECOND_PATCH})
    command = checkout.script
    if linked:
        command = str(tmp_path / "bin" / "build-ngtcp2")
        os.makedirs(os.path.dirname(command))
        os.symlink(checkout.script, command)
    expected = str(checkout.root / (prefix or "build/deps/ngtcp2"))
    # Output as in an ordinary UTF-8 locale, which C.UTF-8 is not to Python (it writes the bytes
    # that the locale does not decode as they are there).
    env = {k: v for k, v in checkout.env.items() if k != "PYTHONUTF8"}
    env.update(LC_ALL="C.UTF-8", PYTHONIOENCODING="utf-8")
    for last in (f"with 2 patch(es) built into {expected}", f"with 2 patch(es) present in {expected}"):
        result = subprocess.run([command] + ([expected] if prefix else []), cwd=tmp_path, capture_output=True,
                                text=True, errors="surrogateescape", timeout=60, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.splitlines()[-1] == f"build-ngtcp2: ngtcp2 {VERSION} {last}"
        assert tree(os.path.join(expected, "lib", "libngtcp2.a")) == BOTH_FIXES


def without_the_folder(patches):
    shutil.rmtree(patches)


def with_an_empty_series(patches):
    write(os.path.join(patches, "series"), "# none yet\n\n")


def without_a_listed_patch(patches):
    os.remove(os.path.join(patches, "2-second.patch"))


def with_a_patch_not_listed(patches):
    write(os.path.join(patches, "3-third.patch"), SECOND_PATCH)


def with_an_empty_patch(patches):
    write(os.path.join(patches, "2-second.patch"), "")


def with_a_patch_of_words_only(patches):
    write(os.path.join(patches, "2-second.patch"), "The second fix\n\nTo be written.\n")


def with_a_patch_of_file_names_only(patches):
    write(os.path.join(patches, "2-second.patch"), "--- a/lib/ngtcp2_conn.c\n+++ b/lib/ngtcp2_conn.c\n")


def with_the_series_a_pipe(patches):
    os.remove(os.path.join(patches, "series"))
    os.mkfifo(os.path.join(patches, "series"))


def with_the_series_a_link_to_dev_zero(patches):
    os.remove(os.path.join(patches, "series"))
    os.symlink("/dev/zero", os.path.join(patches, "series"))


def with_the_series_larger_than_any_list(patches):
    with open(os.path.join(patches, "series"), "a") as f:
        f.truncate(1 << 30)


@pytest.mark.parametrize("change, message", [
    (without_the_folder, "cannot read the list of patches {patches}/series: No such file or directory"),
    (with_an_empty_series, "{patches}/series lists no patch"),
    (without_a_listed_patch, "the patch {patches}/2-second.patch, which {patches}/series lists, is missing"),
    (with_a_patch_not_listed, "{patches}/3-third.patch is not listed in {patches}/series"),
    (with_an_empty_patch, "the patch {patches}/2-second.patch, which {patches}/series lists, holds no change"),
    (with_a_patch_of_words_only, "the patch {patches}/2-second.patch, which {patches}/series lists, holds no change"),
    (with_a_patch_of_file_names_only,
     "the patch {patches}/2-second.patch, which {patches}/series lists, holds no change"),
    (with_the_series_a_pipe, "cannot read the list of patches {patches}/series: it is not a regular file"),
    (with_the_series_a_link_to_dev_zero,
     "cannot read the list of patches {patches}/series: it is a symbolic link, not a file"),
    (with_the_series_larger_than_any_list,
     "cannot read the list of patches {patches}/series: it is longer than 65536 bytes"),
], ids=["folder-missing", "series-empty", "listed-patch-missing", "patch-not-listed", "patch-empty",
        "patch-of-words-only", "patch-of-file-names-only", "series-a-pipe", "series-a-link-to-dev-zero",
        "series-larger-than-any-list"])
def test_a_run_without_all_its_patches_fails_and_makes_nothing(tmp_path, change, message):
    """Before anything is fetched; a list of patches that is no file is not waited for or read
    without end (the run's memory is bounded, so that it fails rather than fill the machine's)."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH, "2-second.patch": SECOND_PATCH})
    patches = str(tmp_path / "scripts" / "ngtcp2")
    change(patches)
    result = subprocess.run(["prlimit", f"--as={1 << 29}", checkout.script, checkout.prefix], capture_output=True,
                            text=True, timeout=30, env=checkout.env)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr.startswith("build-ngtcp2: " + message.format(patches=patches)), result.stderr
    assert not os.path.exists(os.path.dirname(checkout.prefix))
    assert checkout.builds() == []


def test_the_build_is_kept_until_a_build_setting_changes(tmp_path):
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    assert checkout.run().returncode == 0
    again = checkout.run()
    assert again.returncode == 0, again.stderr
    assert "present in" in again.stdout
    assert len(checkout.builds()) == 1

    with open(checkout.script) as f:
        text = f.read()
    assert text.count("-O2 -DNDEBUG") == 1
    with open(checkout.script, "w") as f:
        f.write(text.replace("-O2 -DNDEBUG", "-O3 -DNDEBUG"))
    changed = checkout.run()
    assert changed.returncode == 0, changed.stderr
    assert len(checkout.builds()) == 2, changed.stdout
    with open(checkout.log) as f:
        assert "-O3 -DNDEBUG" in f.read().splitlines()[-2]
    assert checkout.leftovers() == []


def test_two_first_runs_at_once_build_once_and_both_succeed(tmp_path):
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    results = [None, None]

    def run(i):
        results[i] = checkout.run(FAKE_BUILD_SECONDS="2")

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        assert result.returncode == 0, result.stdout + result.stderr
    assert len(checkout.builds()) == 1
    assert sum("present in" in result.stdout for result in results) == 1
    assert checkout.library() == FIRST_FIX
    assert checkout.leftovers() == []


@pytest.mark.parametrize("uri", ["http://127.0.0.1:9/debian", "http://someone:s3cret@127.0.0.1:9/debian"],
                         ids=["address", "address-with-password"])
def test_a_source_that_cannot_be_fetched_names_the_archive_and_the_way_out(tmp_path, uri):
    """The real apt, whose only archive is a closed loopback port: the script's own message,
    not apt's advice about deb-src lines, the archive's address without its user information,
    and nothing installed."""
    prefix = str(tmp_path / "deps" / "ngtcp2")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env["APT_CONFIG"] = apt_config(tmp_path, archives=((uri,) + DEBIAN[1:],))
    result = subprocess.run([SCRIPT, prefix], capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode != 0
    assert "could not fetch the source package of ngtcp2" in result.stderr, result.stderr
    assert "  http://127.0.0.1:9/debian/ bookworm main\n" in result.stderr
    assert "127.0.0.1:9" in result.stderr.split("apt reported:")[1]
    assert "-DLUMO_NGTCP2_DIR=" in result.stderr
    assert "deb-src" not in result.stderr
    assert "someone" not in result.stdout + result.stderr and "s3cret" not in result.stdout + result.stderr
    assert not os.path.exists(prefix)
    assert sorted(os.listdir(tmp_path / "deps")) == ["ngtcp2.lock"]


def test_with_apt_lists_empty_the_message_says_to_run_apt_get_update(tmp_path):
    """The real apt, configured with Debian's archive but never updated: no Release file tells
    which archive is Debian's."""
    prefix = str(tmp_path / "deps" / "ngtcp2")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env["APT_CONFIG"] = apt_config(tmp_path, updated=False)
    result = subprocess.run([SCRIPT, prefix], capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode != 0
    assert "could not fetch the source package of ngtcp2" in result.stderr, result.stderr
    assert "Run apt-get update" in result.stderr, result.stderr
    assert not os.path.exists(prefix)


@pytest.mark.parametrize("second, refusal, reported", [
    # a vendor's archive for the same release, signed with the vendor's key
    (("http://127.0.0.1:9/vendor", "bookworm", "stable", "Vendor"),
     "E: The repository 'http://127.0.0.1:9/vendor bookworm InRelease' is not signed.", False),
    # a mirror of Debian's that serves no source packages
    (("http://127.0.0.1:9/mirror", "bookworm", "main", "Debian"),
     "E: Failed to fetch http://127.0.0.1:9/mirror/dists/bookworm/main/source/Sources.xz  404  Not Found", True),
    # a mirror of Debian's that cannot be reached, which apt only warns about
    (("http://127.0.0.1:9/mirror", "bookworm", "main", "Debian"),
     "W: Failed to fetch http://127.0.0.1:9/mirror/dists/bookworm/InRelease  Could not connect to 127.0.0.1:9 "
     "(127.0.0.1). - connect (111: Connection refused)", True),
], ids=["vendor-archive", "debian-mirror-without-sources", "debian-mirror-unreachable"])
def test_a_second_archive_that_refuses_does_not_stop_the_fetch(tmp_path, second, refusal, reported):
    """Only Debian's archives are asked (a vendor's is not, whatever its suite is called); one
    that fails is named, with what apt said, while the source comes from another."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH}, archives=(DEBIAN, second))
    write(str(tmp_path / "refusals"), f"{second[0]}/ {refusal}\n")
    result = checkout.run(FAKE_REFUSALS=str(tmp_path / "refusals"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert checkout.library() == FIRST_FIX
    assert (refusal in result.stderr) == reported, result.stderr
    assert (f"\n  {second[0]}/ {second[1]} {second[2]}\n" in result.stderr) == reported, result.stderr


def someones_files(prefix):
    write(os.path.join(prefix, "bin", "tool"), "#!/bin/sh\n", 0o755)
    write(os.path.join(prefix, "notes.txt"), "mine\n")


def a_stamp_among_someones_files(prefix):
    write(os.path.join(prefix, "stamp"), f"0.12.1 {'0' * 64}\n")
    write(os.path.join(prefix, "lib", "libngtcp2.a"), "an old build\n")
    write(os.path.join(prefix, "notes.txt"), "mine\n")


def a_file(prefix):
    write(prefix, "mine\n")


def tree(path):
    if os.path.isfile(path):
        with open(path) as f:
            return f.read()
    found = {}
    for folder, _, files in os.walk(path):
        for name in files:
            with open(os.path.join(folder, name)) as f:
                found[os.path.relpath(os.path.join(folder, name), path)] = f.read()
    return found


@pytest.mark.parametrize("make", [someones_files, a_stamp_among_someones_files, a_file],
                         ids=["someones-files", "a-stamp-among-someones-files", "a-file"])
def test_a_prefix_this_script_did_not_make_is_refused_and_left_as_it_is(tmp_path, make):
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    make(checkout.prefix)
    before = tree(checkout.prefix)
    result = checkout.run()
    assert result.returncode != 0, result.stdout
    assert f"{checkout.prefix} exists and is not a folder this script made" in result.stderr, result.stderr
    assert tree(checkout.prefix) == before
    assert os.listdir(os.path.dirname(checkout.prefix)) == ["ngtcp2"]
    assert checkout.builds() == []


def a_pipe(path):
    os.mkfifo(path)


def a_link_to_dev_zero(path):
    os.symlink("/dev/zero", path)


def larger_than_any_stamp(path):
    with open(path, "w") as f:
        f.truncate(1 << 30)


@pytest.mark.parametrize("make, refusal", [
    (a_pipe, "its stamp is not a file"),
    (a_link_to_dev_zero, "its stamp is not a file"),
    (larger_than_any_stamp, "its stamp is not one this script wrote"),
], ids=["a-pipe", "a-link-to-dev-zero", "larger-than-any-stamp"])
def test_a_stamp_that_is_no_stamp_file_is_refused_without_being_read_whole(tmp_path, make, refusal):
    """Refused as someone's folder and left as it is, with no wait for a writer and no read
    without end (the run's memory is bounded, so that it fails rather than fill the machine's)."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    os.makedirs(checkout.prefix)
    stamp = os.path.join(checkout.prefix, "stamp")
    make(stamp)
    before = os.lstat(stamp)
    result = subprocess.run(["prlimit", f"--as={1 << 29}", checkout.script, checkout.prefix], capture_output=True,
                            text=True, timeout=30, env=checkout.env)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr == (f"build-ngtcp2: {checkout.prefix} exists and is not a folder this script made: "
                             f"{refusal}.\nIt was left as it is. Give a new or empty folder, or move this one "
                             "away first.\n")
    assert os.listdir(checkout.prefix) == ["stamp"]
    after = os.lstat(stamp)
    assert (after.st_ino, after.st_mode, after.st_size) == (before.st_ino, before.st_mode, before.st_size)
    assert os.listdir(os.path.dirname(checkout.prefix)) == ["ngtcp2"]


@pytest.mark.parametrize("path, change", [
    ("lib/libngtcp2.a", os.remove),
    ("lib/libngtcp2_crypto_gnutls.a", os.remove),
    ("include/ngtcp2/ngtcp2.h", os.remove),
    ("lib/libngtcp2.a", lambda path: write(path, "another library\n")),
], ids=["library-removed", "crypto-library-removed", "header-removed", "library-replaced"])
def test_a_stamp_whose_files_are_not_the_ones_it_installed_is_built_again(tmp_path, path, change):
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    assert checkout.run().returncode == 0
    change(os.path.join(checkout.prefix, path))
    again = checkout.run()
    assert again.returncode == 0, again.stdout + again.stderr
    assert "present in" not in again.stdout
    assert len(checkout.builds()) == 2
    assert checkout.library() == FIRST_FIX
    assert os.path.isfile(os.path.join(checkout.prefix, path))
    assert checkout.leftovers() == []


@pytest.mark.parametrize("name, value", [
    ("CFLAGS", "-fsanitize=address"),
    ("CC", "clang"),
    ("CMAKE_C_COMPILER_LAUNCHER", "ccache"),
    # what conda and similar environments set: the compiler's search paths, pkg-config's, CMake's
    # package roots, the loader's
    ("CPATH", "/opt/env/include"),
    ("C_INCLUDE_PATH", "/opt/env/include"),
    ("CPLUS_INCLUDE_PATH", "/opt/env/include"),
    ("LIBRARY_PATH", "/opt/env/lib"),
    ("GCC_EXEC_PREFIX", "/opt/env/lib/gcc/"),
    ("COMPILER_PATH", "/opt/env/libexec"),
    ("PKG_CONFIG_PATH", "/opt/env/lib/pkgconfig"),
    ("PKG_CONFIG", "/opt/env/bin/pkg-config"),
    ("GnuTLS_ROOT", "/opt/env"),
    ("LD_LIBRARY_PATH", "/opt/env/lib"),
])
def test_the_callers_compiler_settings_do_not_reach_the_kept_library(tmp_path, name, value):
    """A run with one of them set builds the same library as a run without, which a later run
    without them then keeps."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    assert checkout.run(**{name: value}).returncode == 0
    assert checkout.library() == FIRST_FIX
    again = checkout.run()
    assert "present in" in again.stdout, again.stdout + again.stderr


def test_a_process_the_build_leaves_running_does_not_hold_the_lock(tmp_path):
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    pid_file = str(tmp_path / "left-running.pid")
    result = checkout.run(FAKE_LEFT_RUNNING=pid_file)
    with open(pid_file) as f:
        left_running = int(f.read())
    try:
        assert result.returncode == 0, result.stdout + result.stderr
        free = subprocess.run(["flock", "-n", checkout.prefix + ".lock", "true"], timeout=10)
        assert free.returncode == 0
    finally:
        os.kill(left_running, signal.SIGKILL)


def test_a_run_killed_while_building_leaves_nothing_the_next_run_keeps(tmp_path):
    """What the killed run made beside the folder and in the temporary folder goes; a folder
    with a name of that kind that is not the script's stays."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    temp = tmp_path / "temp"
    temp.mkdir()
    someones = os.path.join(os.path.dirname(checkout.prefix), "ngtcp2.new.keepme")
    write(os.path.join(someones, "notes.txt"), "mine\n")
    killed = checkout.start(FAKE_BUILD_SECONDS="30", TMPDIR=str(temp))
    try:
        deadline = time.monotonic() + 20
        while not checkout.builds() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert checkout.builds()
    finally:
        os.killpg(killed.pid, signal.SIGKILL)
        killed.wait()
    assert checkout.leftovers() != ["ngtcp2.new.keepme"]

    result = checkout.run(TMPDIR=str(temp))
    assert result.returncode == 0, result.stdout + result.stderr
    assert checkout.library() == FIRST_FIX
    assert checkout.leftovers() == ["ngtcp2.new.keepme"]
    assert tree(someones) == {"notes.txt": "mine\n"}
    assert os.listdir(temp) == []


# The end of a program that runs the script as a module (after changing what the module will call),
# with the script's path and the prefix in `script` and `prefix`.
RUN_THE_SCRIPT = """\
loader = importlib.machinery.SourceFileLoader("build_ngtcp2", script)
module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(module)
sys.exit(module.main([script, prefix]))
"""


# Runs the script (a module to this program) with every removal of a file named argv[3] failing, as
# a removal stopped part way would: what is left of the run's temporary folder then.
FAILING_REMOVAL = """\
import errno, importlib.machinery, importlib.util, os, sys
script, prefix, name = sys.argv[1:4]
real_unlink = os.unlink

def unlink(path, *args, **kwargs):
    if os.path.basename(path) == name:
        raise PermissionError(errno.EPERM, os.strerror(errno.EPERM), path)
    return real_unlink(path, *args, **kwargs)

os.unlink = os.remove = unlink
""" + RUN_THE_SCRIPT


def test_a_temporary_folder_whose_removal_stops_part_way_keeps_its_mark_for_the_next_run(tmp_path):
    """Its mark goes last: a folder still holding the run's source keeps it, and the next run that
    builds removes the folder."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    driver = str(tmp_path / "failing-removal.py")
    write(driver, FAILING_REMOVAL)
    first = subprocess.run(["/usr/bin/python3", driver, checkout.script, checkout.prefix, "sources.list"],
                           capture_output=True, text=True, timeout=60, env=checkout.env)
    assert first.returncode == 0, first.stdout + first.stderr
    [left] = checkout.leftovers()
    left = os.path.join(os.path.dirname(checkout.prefix), left)
    assert {"made-by-build-ngtcp2", "work/sources.list"} <= set(tree(left))

    stale(checkout)
    again = checkout.run()
    assert again.returncode == 0, again.stdout + again.stderr
    assert f"removing {left}, left by an earlier run" in again.stdout
    assert checkout.leftovers() == []


def stale(checkout):
    """Changes the patch's description, so that the build in place is no longer current."""
    path = os.path.join(checkout.root, "scripts", "ngtcp2", "1-first.patch")
    with open(path) as f:
        text = f.read()
    write(path, text.replace("The first fix", "The first fix, said again"))


def earlier_stamp(prefix, files):
    """A folder as the earlier version of the script left it: its stamp is the key, then the
    checksums of the files it installed, as sha256sum writes them."""
    lines = [f"{VERSION} {'0' * 64}"]
    for path, text in files.items():
        write(os.path.join(prefix, path), text)
        lines.append(f"{hashlib.sha256(text.encode()).hexdigest()}  {path}")
    write(os.path.join(prefix, "stamp"), "\n".join(lines) + "\n")


INSTALLED = {"include/ngtcp2/ngtcp2.h": "", "include/ngtcp2/version.h": "", "include/ngtcp2/ngtcp2_crypto.h": "",
             "include/ngtcp2/ngtcp2_crypto_gnutls.h": "", "lib/libngtcp2.a": "an old build\n",
             "lib/libngtcp2_crypto_gnutls.a": "crypto\n", "1-first.patch": FIRST_PATCH}


@pytest.mark.parametrize("earlier, added", [
    (False, "lib/libmine.a"),
    (False, "local-fix.patch"),
    (False, "include/ngtcp2/mine.h"),
    (True, "lib/libmine.a"),
], ids=["library", "patch", "header", "library-beside-an-earlier-stamp"])
def test_a_file_the_stamp_does_not_list_makes_the_folder_someones(tmp_path, earlier, added):
    """A folder the script made (or an earlier version of it did), whose build is no longer
    current, with one more file of a kind the script installs: refused and left as it is, and the
    refusal names the file."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    if earlier:
        earlier_stamp(checkout.prefix, INSTALLED)
    else:
        assert checkout.run().returncode == 0
        stale(checkout)
    write(os.path.join(checkout.prefix, added), "mine\n")
    before = tree(checkout.prefix)
    builds = len(checkout.builds())
    result = checkout.run()
    assert result.returncode == 1, result.stdout
    assert f"{checkout.prefix} exists and is not a folder this script made" in result.stderr, result.stderr
    assert f"does not list {added}" in result.stderr
    assert tree(checkout.prefix) == before
    assert len(checkout.builds()) == builds


@pytest.mark.parametrize("name, files", [
    ("ngtcp2.old.1", {"lib/libngtcp2.a": "mine\n"}),
    ("ngtcp2.new.custom", {"include/ngtcp2/ngtcp2.h": "mine\n"}),
    ("ngtcp2.new.abcdef", {}),
    # the marked temporary folder of a run for the folder ngtcp2.new.x
    ("ngtcp2.new.x.new.abcdef", {"made-by-build-ngtcp2": ""}),
], ids=["old-with-a-library", "new-with-a-header", "new-empty", "another-folders-marked"])
def test_a_folder_named_like_a_temporary_one_that_is_not_this_folders_stays(tmp_path, name, files):
    """Only a temporary folder of this prefix that carries the script's mark is the script's."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    someones = os.path.join(os.path.dirname(checkout.prefix), name)
    os.makedirs(someones)
    for path, text in files.items():
        write(os.path.join(someones, path), text)
    result = checkout.run()
    assert result.returncode == 0, result.stdout + result.stderr
    assert "removing" not in result.stdout
    assert checkout.leftovers() == [name]
    assert tree(someones) == files


def test_an_exported_cdpath_changes_nothing(tmp_path):
    """The script run by a relative path, as scripts/install-deps runs it, into its default
    folder, with CDPATH naming the checkout (where `cd scripts` would print the folder)."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    result = subprocess.run(["scripts/build-ngtcp2"], cwd=checkout.root, capture_output=True, text=True, timeout=60,
                            env=dict(checkout.env, CDPATH=str(checkout.root)))
    assert result.returncode == 0, result.stdout + result.stderr
    prefix = os.path.join(checkout.root, "build", "deps", "ngtcp2")
    assert result.stdout.splitlines()[-1].endswith(f" built into {prefix}")
    assert not [name for name in os.listdir(checkout.root) if "\n" in name]


@pytest.mark.parametrize("below", ["a-file", "a-file/deeper"])
def test_a_prefix_whose_folder_cannot_be_made_fails_and_writes_nothing(tmp_path, below):
    """A folder that would otherwise be taken as the root folder's (where the lock and the build
    would go), so its name is one of its own; the test removes what a failing script made there."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    write(str(tmp_path / "a-file"), "mine\n")
    name = f"lumo-build-ngtcp2-test-{os.getpid()}-{below.replace('/', '-')}"
    try:
        result = subprocess.run([checkout.script, str(tmp_path / below / name)], capture_output=True, text=True,
                                timeout=60, env=checkout.env)
        assert result.returncode == 1, result.stdout
        assert re.search(r"^build-ngtcp2: cannot make the folder .*a-file.*", result.stderr, re.M), result.stderr
        assert not os.path.lexists("/" + name) and not os.path.lexists(f"/{name}.lock")
        assert sorted(os.listdir(tmp_path)) == ["a-file", "apt-lists", "apt-parts", "apt.conf", "fake-bin",
                                                "fake-source", "scripts", "sources.list"]
        assert checkout.builds() == []
    finally:
        for path in (f"/{name}.lock", f"/{name}"):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)


def test_the_stamp_and_the_present_line_name_the_version_built(tmp_path):
    """An archive without the installed libngtcp2-dev's version (one from backports, say) hands
    out its own."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    result = checkout.run(FAKE_ARCHIVE_VERSION="0.12.1+dfsg-1")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == f"build-ngtcp2: ngtcp2 0.12.1+dfsg-1 with 1 patch(es) built into {checkout.prefix}"
    again = checkout.run()
    assert again.stdout.splitlines() == [f"build-ngtcp2: ngtcp2 0.12.1+dfsg-1 with 1 patch(es) present in {checkout.prefix}"]


def folder_identity(path):
    status = os.stat(path)
    return status.st_dev, status.st_ino, status.st_mode, status.st_uid, status.st_gid


@pytest.fixture
def mount_point(tmp_path):
    """An empty file system mounted at a folder (as a CI cache volume is), when the test may mount."""
    path = tmp_path / "deps" / "ngtcp2"
    path.mkdir(parents=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=2775", "lumo-test", str(path)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a file system needs root rights")
    yield str(path)
    subprocess.run(["umount", "--lazy", str(path)], check=True)


@pytest.mark.parametrize("given", ["empty-folder", "mount-point"])
def test_an_empty_folder_or_a_mount_point_is_installed_into_in_place(tmp_path, request, given):
    """The folder itself is kept, with its mode (setgid and group-writable here), its owner and
    its file system, through a first build and one after a patch changed."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    if given == "mount-point":
        request.getfixturevalue("mount_point")
    else:
        os.makedirs(checkout.prefix)
        os.chmod(checkout.prefix, 0o2775)
    before = folder_identity(checkout.prefix)
    for change in (None, stale):
        if change:
            change(checkout)
        result = checkout.run()
        assert result.returncode == 0, result.stdout + result.stderr
        assert "built into" in result.stdout
        assert folder_identity(checkout.prefix) == before
        assert checkout.library() == FIRST_FIX
        assert checkout.leftovers() == []
    assert "present in" in checkout.run().stdout
    assert len(checkout.builds()) == 2


@pytest.mark.parametrize("target", ["an-empty-folder", "a-folder-the-script-made"])
def test_a_symbolic_link_as_the_prefix_is_refused_as_one(tmp_path, target):
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    real = str(tmp_path / "deps" / "real")
    if target == "an-empty-folder":
        os.makedirs(real)
    else:
        assert subprocess.run([checkout.script, real], capture_output=True, env=checkout.env).returncode == 0
        stale(checkout)
    before = tree(real)
    os.symlink(real, checkout.prefix)
    result = checkout.run()
    assert result.returncode == 1, result.stdout
    assert f"{checkout.prefix} exists and is not a folder this script made: it is a symbolic link (to {real})" \
        in result.stderr, result.stderr
    assert tree(real) == before and os.path.islink(checkout.prefix)


def another_user():
    """The user nobody and its own group, as the other user of a machine."""
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user nobody")
    return user.pw_uid, user.pw_gid, grp.getgrgid(user.pw_gid).gr_name


def listing(path):
    """Every path under the folder with its owner and mode (links not followed)."""
    found = {}
    for folder, folders, files in os.walk(path):
        for name in folders + files:
            status = os.lstat(os.path.join(folder, name))
            found[os.path.relpath(os.path.join(folder, name), path)] = (status.st_uid, status.st_gid, status.st_mode)
    return found


def parent_every_user_writes_in(checkout, uid, gid):
    os.makedirs(os.path.dirname(checkout.prefix), mode=0o777)
    os.chmod(os.path.dirname(checkout.prefix), 0o777)
    return os.path.dirname(checkout.prefix), "every user can write in it"


def parent_of_another_user(checkout, uid, gid):
    os.makedirs(os.path.dirname(checkout.prefix))
    os.chown(os.path.dirname(checkout.prefix), uid, -1)
    return os.path.dirname(checkout.prefix), "it belongs to nobody"


def parent_a_group_of_others_writes_in(checkout, uid, gid):
    os.makedirs(os.path.dirname(checkout.prefix))
    os.chown(os.path.dirname(checkout.prefix), 0, gid)
    os.chmod(os.path.dirname(checkout.prefix), 0o2775)
    return os.path.dirname(checkout.prefix), f"the group {grp.getgrgid(gid).gr_name}, which has other users than root, " \
                                             "can write in it"


def folder_above_of_another_user_the_parent_not_made_yet(checkout, uid, gid):
    above = os.path.join(checkout.root, "above")
    os.mkdir(above)
    os.chown(above, uid, -1)
    checkout.prefix = os.path.join(above, "deps", "ngtcp2")
    return above, "it belongs to nobody"


def empty_folder_of_another_user(checkout, uid, gid):
    os.makedirs(checkout.prefix)
    os.chown(checkout.prefix, uid, gid)
    return checkout.prefix, "it belongs to nobody"


def empty_sticky_folder_every_user_writes_in(checkout, uid, gid):
    os.makedirs(checkout.prefix)
    os.chmod(checkout.prefix, 0o1777)
    return checkout.prefix, "every user can write in it"


def build_with_a_folder_of_another_user(checkout, uid, gid):
    assert checkout.run().returncode == 0
    stale(checkout)
    os.chown(os.path.join(checkout.prefix, "lib"), uid, -1)
    return os.path.join(checkout.prefix, "lib"), "it belongs to nobody"


def sticky_parent_every_user_writes_in(checkout, uid, gid):
    os.makedirs(os.path.dirname(checkout.prefix))
    os.chmod(os.path.dirname(checkout.prefix), 0o1777)
    return None, None


def parent_writable_by_roots_group(checkout, uid, gid):
    os.makedirs(os.path.dirname(checkout.prefix))
    os.chmod(os.path.dirname(checkout.prefix), 0o2775)
    return None, None


@pytest.mark.skipif(os.geteuid() != 0, reason="a run as root")
@pytest.mark.parametrize("make", [
    parent_every_user_writes_in, parent_of_another_user, parent_a_group_of_others_writes_in,
    folder_above_of_another_user_the_parent_not_made_yet, empty_folder_of_another_user,
    empty_sticky_folder_every_user_writes_in, build_with_a_folder_of_another_user,
    # where others cannot move or remove root's entries (as in /tmp), or only root writes
    sticky_parent_every_user_writes_in, parent_writable_by_roots_group,
], ids=lambda make: make.__name__.replace("_", "-"))
def test_a_run_as_root_refuses_folders_another_user_can_change(tmp_path, make):
    """Where another user can change what a folder holds, that user can put a symbolic link there
    while the run is under way (after any check), and the run as root would follow it: remove what
    it leads to as its temporary folder, or write into it as a folder of the library. Such a
    folder is refused before anything is made or changed, and named; the others build."""
    uid, gid, _ = another_user()
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    folder, why = make(checkout, uid, gid)
    before = listing(tmp_path)
    builds = len(checkout.builds())
    result = checkout.run()
    if folder is None:
        assert result.returncode == 0, result.stdout + result.stderr
        assert checkout.library() == FIRST_FIX
        return
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr.startswith(f"build-ngtcp2: as root, this run does not work in {folder}: {why}, so another "
                                    "user could put a symbolic link\n"), result.stderr
    assert listing(tmp_path) == before
    assert len(checkout.builds()) == builds


# Run as another user while the script builds: moves the run's temporary folder aside and puts a
# symbolic link to the folder $2 in its place (what a user who can write in the folder $1 can do).
SWAP_THE_TEMPORARY_FOLDER = """\
while :; do
  for folder in "$1"/ngtcp2.new.*; do
    if [ -d "$folder" ] && [ ! -L "$folder" ]; then
      mv "$folder" "$folder-aside" && ln -s "$2" "$folder" && echo swapped && exit 0
    fi
  done
  sleep 0.02
done
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="a run as root")
def test_a_temporary_folder_swapped_for_a_link_by_another_user_removes_nothing_of_the_links(tmp_path):
    """A parent every user can write in, in a folder others can reach (not the test's own): the
    other user swaps the run's temporary folder for a link to a folder of root's while it builds;
    the run's clean-up would empty that folder. The run refuses the parent instead."""
    uid, gid, _ = another_user()
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    shared = tempfile.mkdtemp(prefix="lumo-build-ngtcp2-test-", dir="/tmp")
    try:
        os.chmod(shared, 0o755)
        victim = os.path.join(shared, "roots")
        write(os.path.join(victim, "keep", "notes.txt"), "root's\n")
        checkout.prefix = os.path.join(shared, "deps", "ngtcp2")
        os.makedirs(os.path.dirname(checkout.prefix))
        os.chmod(os.path.dirname(checkout.prefix), 0o777)
        swap = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "sh", "-c",
                                 SWAP_THE_TEMPORARY_FOLDER, "swap", os.path.dirname(checkout.prefix), victim],
                                stdout=subprocess.PIPE, text=True)
        try:
            run = checkout.start(FAKE_BUILD_SECONDS="5")
            returncode = run.wait(timeout=60)
        finally:
            swap.kill()
            swapped = swap.communicate()[0]
        assert tree(victim) == {"keep/notes.txt": "root's\n"}
        assert (returncode, swapped) == (1, "")
    finally:
        shutil.rmtree(shared)


def test_a_parent_folder_the_user_cannot_write_in_is_said_so(tmp_path):
    """Without the right to write beside the folder (run without root's right to write anywhere
    when the test runs as root), the lock cannot be made: the script says where and why."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    parent = os.path.dirname(checkout.prefix)
    os.makedirs(parent)
    os.chmod(parent, 0o555)
    command = [checkout.script, checkout.prefix]
    if os.geteuid() == 0:
        command = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"] + command
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=60, env=checkout.env)
    finally:
        os.chmod(parent, 0o755)
    assert result.returncode == 1, result.stdout
    assert result.stderr.startswith(f"build-ngtcp2: cannot make the lock {checkout.prefix}.lock: Permission denied."), \
        result.stderr
    assert os.listdir(parent) == []


def test_the_current_folder_as_the_prefix_when_it_is_empty(tmp_path):
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    os.makedirs(checkout.prefix)
    result = subprocess.run([checkout.script, "."], cwd=checkout.prefix, capture_output=True, text=True, timeout=60,
                            env=checkout.env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == f"build-ngtcp2: ngtcp2 {VERSION} with 1 patch(es) built into {checkout.prefix}"
    assert sorted(tree(checkout.prefix)) == sorted(set(INSTALLED) | {"stamp"})
    assert checkout.leftovers() == []


# Runs the script (a module to this program) with a copy of the folder taken before each change it
# makes there (in argv[3]/1, argv[3]/2, ..., or a file argv[3]/N.absent when there is no folder):
# the folders a run killed at each point of installing leaves.
EACH_STATE_WHILE_INSTALLING = """\
import builtins, importlib.machinery, importlib.util, os, shutil, sys
script, prefix, states = sys.argv[1:4]
changes = 0
written = set()

def inside(path):
    return isinstance(path, str) and (path == prefix or path.startswith(prefix + "/"))

def counted(name, changes_the_folder, after=None):
    real = getattr(os, name)
    def call(*args, **kwargs):
        global changes
        change = changes_the_folder(*args, **kwargs)
        if change:
            changes += 1
            state = os.path.join(states, str(changes))
            if os.path.lexists(prefix):
                shutil.copytree(prefix, state, symlinks=True)
                shutil.copystat(prefix, state)
            else:
                open(state + ".absent", "w").close()
        result = real(*args, **kwargs)
        if after:
            after(change, result, *args)
        return result
    setattr(os, name, call)

WRITING = os.O_WRONLY | os.O_RDWR | os.O_CREAT
counted("open", lambda path, flags, *_, **__: inside(path) and bool(flags & WRITING),
        lambda change, fd, *_: written.add(fd) if change else written.discard(fd))
counted("close", lambda fd: False, lambda change, result, fd: written.discard(fd))
counted("write", lambda fd, data: fd in written)
for name in ("mkdir", "rmdir", "unlink", "remove", "chmod"):
    counted(name, lambda path, *_, **__: inside(path))
for name in ("link", "rename", "replace", "symlink"):
    counted(name, lambda source, target, *_, **__: inside(source) or inside(target))
counted("truncate", lambda path, length: inside(path) or path in written)
counted("ftruncate", lambda fd, length: fd in written)

# A change made through open() would not be seen.
real_open = builtins.open
def open_seen(file, mode="r", *args, **kwargs):
    if inside(file) and any(c in mode for c in "wax+"):
        raise AssertionError(f"{file} written through open(), unseen")
    return real_open(file, mode, *args, **kwargs)
builtins.open = open_seen
""" + RUN_THE_SCRIPT


@pytest.mark.parametrize("start", ["empty-folder", "stale-folder-given", "stale-folder-made"])
def test_a_run_killed_at_any_step_of_installing_leaves_a_folder_the_next_run_installs_again(tmp_path, start):
    """For each change the install makes in the folder, the folder as it was just before (what a
    run killed there leaves): the next run must take it as its own and not as built, and install
    the same files as a run that was not killed (a folder it was given stays the same folder)."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    if start == "empty-folder":
        os.makedirs(checkout.prefix)
        os.chmod(checkout.prefix, 0o2775)
    else:
        if start == "stale-folder-given":
            os.makedirs(checkout.prefix)
        assert checkout.run().returncode == 0
        stale(checkout)
    driver = str(tmp_path / "each-state.py")
    write(driver, EACH_STATE_WHILE_INSTALLING)
    states = tmp_path / "states"
    states.mkdir()
    whole = subprocess.run(["/usr/bin/python3", driver, checkout.script, checkout.prefix, str(states)],
                           capture_output=True, text=True, timeout=60, env=checkout.env)
    assert whole.returncode == 0, whole.stdout + whole.stderr
    expected = tree(checkout.prefix)
    count = len(os.listdir(states))
    assert count > (1 if start == "stale-folder-made" else 10)

    def next_run(change):
        """The next run, on a copy of the folder as it was before the change, beside which the
        run makes its lock and temporary folder."""
        prefix = str(tmp_path / f"before-{change}" / "ngtcp2")
        os.makedirs(os.path.dirname(prefix))
        if not os.path.exists(states / f"{change}.absent"):
            shutil.copytree(states / str(change), prefix, symlinks=True)
            shutil.copystat(states / str(change), prefix)
        before = folder_identity(prefix) if os.path.exists(prefix) else None
        again = subprocess.run([checkout.script, prefix], capture_output=True, text=True, timeout=60, env=checkout.env)
        assert again.returncode == 0, f"before change {change}: {again.stdout + again.stderr}"
        assert "built into" in again.stdout, f"before change {change}: {again.stdout}"
        assert tree(prefix) == expected, f"before change {change}"
        if start != "stale-folder-made":
            assert folder_identity(prefix) == before
        assert sorted(os.listdir(os.path.dirname(prefix))) == ["ngtcp2", "ngtcp2.lock"]

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        list(pool.map(next_run, range(1, count + 1)))


class Archive:
    """An archive on a loopback HTTP server: `unsigned` holds Debian's layout with the ngtcp2
    source package of the stand-in source, its Release file naming Debian as its origin and
    bookworm as its codename, and no signature; `silent` accepts connections and never answers."""

    def __init__(self, root, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(handler, directory=root))
        self.uri = f"http://127.0.0.1:{self.server.server_address[1]}/debian"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class SilentHandler(QuietHandler):
    def handle(self):
        time.sleep(300)


@pytest.fixture
def unsigned_archive(tmp_path):
    package = tmp_path / "package" / "ngtcp2-0.12.1"
    write(str(package / "lib" / "ngtcp2_conn.c"), ORIGINAL)
    for header in ("lib/includes/ngtcp2/ngtcp2.h", "crypto/includes/ngtcp2/ngtcp2_crypto.h",
                   "crypto/includes/ngtcp2/ngtcp2_crypto_gnutls.h"):
        write(str(package / header), "")
    write(str(package / "debian" / "source" / "format"), "3.0 (native)\n")
    write(str(package / "debian" / "control"), "Source: ngtcp2\nMaintainer: Someone <someone@example.org>\n\n"
                                               "Package: libngtcp2-dev\nArchitecture: any\nDescription: QUIC\n")
    write(str(package / "debian" / "changelog"), "ngtcp2 (0.12.1) bookworm; urgency=medium\n\n  * A build.\n\n"
                                                 " -- Someone <someone@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n")
    root = tmp_path / "archive"
    pool = root / "debian" / "pool" / "main" / "n" / "ngtcp2"
    pool.mkdir(parents=True)
    subprocess.run(["dpkg-source", "-b", "ngtcp2-0.12.1"], cwd=package.parent, check=True, capture_output=True)
    for name in os.listdir(package.parent):
        if name.startswith("ngtcp2_"):
            shutil.move(str(package.parent / name), pool)
    sources = subprocess.run(["dpkg-scansources", "pool"], cwd=root / "debian", check=True, capture_output=True).stdout
    dists = root / "debian" / "dists" / "bookworm"
    (dists / "main" / "source").mkdir(parents=True)
    (dists / "main" / "source" / "Sources").write_bytes(sources)
    date = subprocess.run(["date", "-uR"], capture_output=True, text=True).stdout.strip()
    (dists / "Release").write_text(
        f"Origin: Debian\nLabel: Debian\nSuite: bookworm\nCodename: bookworm\nDate: {date}\n"
        f"Architectures: {ARCH}\nComponents: main\nSHA256:\n"
        f" {hashlib.sha256(sources).hexdigest()} {len(sources)} main/source/Sources\n")
    archive = Archive(str(root), QuietHandler)
    yield archive
    archive.close()


@pytest.fixture
def silent_archive(tmp_path):
    archive = Archive(str(tmp_path), SilentHandler)
    yield archive
    archive.close()


LAX = """\
Acquire::AllowInsecureRepositories "true";
Acquire::AllowDowngradeToInsecureRepositories "true";
APT::Get::AllowUnauthenticated "true";
"""


def test_an_unsigned_archive_is_refused_whatever_apt_allows(tmp_path, unsigned_archive):
    """The real apt, configured to take unsigned archives, with one that says it is Debian's and
    serves the source package: the script fetches nothing from it."""
    checkout = Checkout(tmp_path, {"1-first.patch": FIRST_PATCH})
    os.remove(tmp_path / "fake-bin" / "apt-get")
    archive = (unsigned_archive.uri, "bookworm", "main", "Debian")
    shutil.rmtree(tmp_path / "apt-lists")
    shutil.rmtree(tmp_path / "apt-parts")
    checkout.env["APT_CONFIG"] = apt_config(tmp_path, archives=(archive,),
                                            settings=LAX + 'Acquire::http::Proxy::127.0.0.1 "DIRECT";\n')
    result = checkout.run()
    assert result.returncode == 1, result.stdout + result.stderr
    assert "could not fetch the source package of ngtcp2" in result.stderr, result.stderr
    assert f"  {unsigned_archive.uri}/ bookworm main\n" in result.stderr
    assert "not signed" in result.stderr.split("apt reported:")[1]
    assert checkout.builds() == [] and not os.path.exists(checkout.prefix)


def test_an_archive_that_never_answers_is_given_up_on_in_bounded_time(tmp_path, silent_archive):
    """The real apt, whose proxy accepts connections and never answers, with apt's own timeout
    and retries (about a minute a try, three more tries): the script's bound ends the wait, and it
    names the archive."""
    prefix = str(tmp_path / "deps" / "ngtcp2")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env["APT_CONFIG"] = apt_config(tmp_path, settings=f'Acquire::http::Proxy "{silent_archive.uri}";\n'
                                                      'Acquire::Retries "3";\n')
    process = subprocess.Popen([SCRIPT, prefix], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    try:
        _, stderr = process.communicate(timeout=90)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 1
    assert "could not fetch the source package of ngtcp2" in stderr, stderr
    assert "  http://127.0.0.1:9/debian/ bookworm main\n" in stderr
    assert "127.0.0.1:9/debian/dists/bookworm/InRelease" in stderr.split("apt reported:")[1], stderr
