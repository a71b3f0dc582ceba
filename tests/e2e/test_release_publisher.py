"""The release of another publisher: a build that carries the test's own key and a
release manifest on loopback (the build options ZEPHRIN_UPDATER_PUBKEY and
ZEPHRIN_UPDATER_ENDPOINT, the target zephrin-test-publisher), packaged as A and B with
scripts/package and that key. A installed by install.sh updates itself to B through its
own update commands alone. An install killed at any of twenty instants (during the
download, the unpack, before and after the folders trade places, and during the next
start) leaves a whole A or a whole B, and the next start leaves nothing behind."""

import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

import harness
from harness import Harness, enter_loopback_only_network, wait_until
from test_release import NEEDED, PACKAGE, Installed
from updater_fixture import UpdateServer

A, B = "6.0.0", "6.1.0"
EPOCH = "1700000000"
BUILD = os.path.dirname(os.path.abspath(harness.BINARY))
PUBLISHER = os.environ.get("ZEPHRIN_PUBLISHER_BINARY") or os.path.join(BUILD, "zephrin-test-publisher")
PORT = int(os.environ.get("ZEPHRIN_PUBLISHER_PORT", "29517"))
KEY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "publisher.key")
# The build's endpoint with linux and x86_64 filled in: the one path the manifest is read at.
FEED = "/releases/linux/x86_64/latest.json"
FILES = "/releases/files"

published = {}


def setUpModule():
    missing = [tool for tool in NEEDED if shutil.which(tool) is None]
    if missing:
        raise unittest.SkipTest(f"{', '.join(missing)} missing (scripts/setup installs them)")
    if not os.path.isdir(os.path.join(BUILD, "fonts")):
        raise unittest.SkipTest("the build has no fonts/ (fonts-inter-variable and python3-fonttools make them)")
    # The program of another publisher is a target of every build with tests: it must be there.
    if not os.path.exists(PUBLISHER):
        raise AssertionError(f"{PUBLISHER} is missing: build the target zephrin-test-publisher")
    # The endpoint's port is fixed in the build: in a network of its own it is free.
    reason = enter_loopback_only_network()
    try:
        server = UpdateServer(port=PORT)
    except OSError as error:
        raise unittest.SkipTest(f"port {PORT} of the test build's endpoint is taken ({error}); {reason}")
    work = tempfile.mkdtemp(prefix="zephrin-publisher-")
    # scripts/package takes a build folder: the publisher's program and the build's fonts.
    build = os.path.join(work, "build")
    os.makedirs(build)
    os.symlink(PUBLISHER, os.path.join(build, "zephrin"))
    shutil.copytree(os.path.join(BUILD, "fonts"), os.path.join(build, "fonts"))
    published.update(work=work, server=server)
    for version in (A, B):
        out = os.path.join(work, version)
        subprocess.run([PACKAGE, "--build-dir", build, "--version", version, "--out", out,
                        "--base-url", f"http://127.0.0.1:{PORT}{FILES}"], check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH, "ZEPHRIN_SIGNING_KEY": KEY})
        tarball = os.path.join(out, f"zephrin-{version}-linux-x86_64.tar.gz")
        published[version] = {"tarball": tarball, "tree": tree_of_archive(tarball),
                              "manifest": os.path.join(out, "latest.json")}
    with open(os.path.join(published[B]["tarball"]), "rb") as f:
        server.route(f"{FILES}/zephrin-{B}-linux-x86_64.tar.gz", f.read())
    with open(published[B]["manifest"], "rb") as f:
        server.route(FEED, f.read())


def tearDownModule():
    if "server" in published:
        published["server"].close()
        shutil.rmtree(published["work"], ignore_errors=True)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree_of_archive(tarball):
    """Every entry of a release: its kind, and the hash of a file."""
    tree = {}
    with tarfile.open(tarball) as archive:
        for member in archive.getmembers():
            name = os.path.normpath(member.name)
            if member.isdir():
                tree[name] = "folder"
            elif member.issym():
                tree[name] = "link " + member.linkname
            else:
                tree[name] = hashlib.sha256(archive.extractfile(member).read()).hexdigest()
    return tree


def tree_of_folder(folder):
    tree = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                tree[relative] = "link " + os.readlink(path)
            elif os.path.isdir(path):
                tree[relative] = "folder"
            else:
                tree[relative] = digest(path)
    # install.sh's record of what it wrote outside the folder stays with every version.
    tree.pop(".install-manifest", None)
    return tree


class PublisherTest(unittest.TestCase):
    def installed(self):
        installed = Installed(self, tarball=published[A]["tarball"])
        # The installed program is the publisher's, with nothing of the harness's updater settings.
        self.assertEqual(tree_of_folder(installed.prefix), published[A]["tree"])
        return installed

    def start(self, installed):
        """The installed program, as its desktop entry names it."""
        return installed.start()

    def leftovers(self, installed):
        """What an installer or a download left: beside the program's folder or in $TMPDIR."""
        opt = os.path.dirname(installed.prefix)
        return ([name for name in os.listdir(opt) if name != "zephrin"]
                + installed.leftovers())

    def assert_whole(self, installed, versions=(A, B)):
        """The next start runs one whole version and leaves nothing behind: that version."""
        h = self.start(installed)
        version = h.call("plugin:app|version", timeout=30)
        self.assertIn(version, versions)
        self.assertEqual(tree_of_folder(installed.prefix), published[version]["tree"])
        wait_until(lambda: self.leftovers(installed) == [], 20, f"no leftovers ({self.leftovers(installed)})")
        self.assertEqual(h.finish(), 0)
        return version


class OwnEndpoint(PublisherTest):
    def test_a_updates_itself_to_b_from_its_publishers_endpoint_through_its_own_commands(self):
        installed = self.installed()
        h = self.start(installed)
        self.assertEqual(h.call("plugin:app|version"), A)
        self.assertEqual(h.call("check_for_updates")["version"], B)
        h.send({"id": 900, "cmd": "install_update"})
        self.assertEqual(h.wait(60), 0)
        self.assertEqual(self.assert_whole(installed), B)
        # The manifest was read at the one path the build names, the package beside the files.
        requests = [path.split("?")[0] for path in published["server"].requests]
        self.assertIn(FEED, requests)
        self.assertIn(f"{FILES}/zephrin-{B}-linux-x86_64.tar.gz", requests)
        # The uninstall still knows what the install wrote: its record came along.
        subprocess.run(["sh", os.path.join(installed.prefix, "install.sh"), "--uninstall"], env=installed.env,
                       check=True, stdout=subprocess.DEVNULL)
        self.assertFalse(os.path.exists(installed.prefix))
        self.assertFalse(os.path.exists(installed.entry))


class KilledInstall(PublisherTest):
    """SIGKILL at twenty instants spread over an install and the start after it."""

    def staging(self, installed):
        opt = os.path.dirname(installed.prefix)
        return [os.path.join(opt, name) for name in os.listdir(opt) if name.startswith(".zephrin-update-")]

    def unpacked(self, installed):
        size = None
        with tarfile.open(published[B]["tarball"]) as archive:
            size = archive.getmember("zephrin").size
        return lambda: any(os.path.exists(os.path.join(folder, "zephrin"))
                           and os.path.getsize(os.path.join(folder, "zephrin")) == size
                           and os.path.exists(os.path.join(folder, "package-stamp"))
                           for folder in self.staging(installed))

    def swapped(self, installed):
        stamp = os.path.join(installed.prefix, "package-stamp")

        def done():
            try:
                with open(stamp) as f:
                    return f.read() == f"version={B}\n"
            except FileNotFoundError:
                return False
        return done

    def kill_install(self, installed, when, delay):
        """Starts the install and kills the program once `when` holds, `delay` later."""
        h = self.start(installed)
        self.assertEqual(h.call("plugin:app|version"), A)
        h.send({"id": 900, "cmd": "install_update"})
        deadline = time.monotonic() + 60
        while not when(h) and h.process.poll() is None:
            self.assertLess(time.monotonic(), deadline, "the install never reached the instant")
        if delay:
            time.sleep(delay)
        h.kill()

    def test_a_kill_at_any_instant_leaves_a_whole_version_and_the_next_start_nothing_behind(self):
        installed_now = lambda h: True
        finished = lambda h: bool(h.events("update-download-finished"))
        points = [("the call sent", installed_now, 0), ("the download", installed_now, 0.02),
                  ("the download finished", finished, 0), ("the listing", finished, 0.005)]
        points += [(f"the unpack, {delay * 1000:g} ms in", "staging", delay) for delay in (0, 0.002, 0.005, 0.01, 0.02, 0.04)]
        points += [(f"before the trade, {delay * 1000:g} ms", "unpacked", delay) for delay in (0, 0.001, 0.003)]
        points += [(f"after the trade, {delay * 1000:g} ms", "swapped", delay) for delay in (0, 0.001, 0.003)]
        outcomes = {}
        for what, when, delay in points:
            with self.subTest(what):
                installed = self.installed()
                if when == "staging":
                    when = lambda h, installed=installed: bool(self.staging(installed))
                elif when == "unpacked":
                    unpacked = self.unpacked(installed)
                    when = lambda h, unpacked=unpacked: unpacked()
                elif when == "swapped":
                    swapped = self.swapped(installed)
                    when = lambda h, swapped=swapped: swapped()
                self.kill_install(installed, when, delay)
                outcomes[what] = self.assert_whole(installed)
        # The next start itself killed, after an install killed in its unpack.
        for delay in (0, 0.05, 0.2, 0.5):
            what = f"the next start, {delay * 1000:g} ms in"
            with self.subTest(what):
                installed = self.installed()
                self.kill_install(installed, lambda h, installed=installed: bool(self.staging(installed)), 0.002)
                again = self.start(installed)
                time.sleep(delay)
                again.kill()
                outcomes[what] = self.assert_whole(installed)
        self.assertEqual(len(outcomes), 20)
        # Both sides of the trade were reached.
        self.assertIn(A, outcomes.values(), outcomes)
        self.assertIn(B, outcomes.values(), outcomes)


if __name__ == "__main__":
    unittest.main()
