"""The release as a user meets it: scripts/package makes versions A and B of the product
already built, install.sh puts A into a fresh home, and A's updater takes B from a
loopback release server into its own folder. Packages that must not be installed (one
byte changed, signed by another key, an older version) are refused and A goes on. The
.deb installs and removes with apt where the test runs as root, and its updater leaves
the update to the package manager. Two packagings of one build give the same bytes."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import Harness, profile_environment, wait_until
from updater_fixture import SigningKey, UpdateServer

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGE = os.path.join(TOP, "scripts", "package")
IDENTIFIER = "com.kestrelia.veltrix.zephrin"
A, B, OLDER = "5.0.0", "5.1.0", "4.9.0"
EPOCH = "1700000000"
NEEDED = ("minisign", "rsvg-convert", "dpkg-shlibdeps", "strip", "desktop-file-validate")

# Made once for the module: packaging is the slow part, and every case reads the same files.
released = {}


def setUpModule():
    missing = [tool for tool in NEEDED if shutil.which(tool) is None]
    if missing:
        raise unittest.SkipTest(f"{', '.join(missing)} missing (scripts/setup installs them)")
    build = os.path.dirname(os.path.abspath(harness.BINARY))
    if not os.path.isdir(os.path.join(build, "fonts")):
        raise unittest.SkipTest("the build has no fonts/ (fonts-inter-variable and python3-fonttools make them)")
    work = tempfile.mkdtemp(prefix="zephrin-release-")
    server = UpdateServer()
    key = SigningKey()
    released.update(work=work, server=server, key=key, build=build)
    deb = shutil.which("dpkg-deb") is not None
    for name, version in (("a", A), ("a-again", A), ("b", B)):
        out = os.path.join(work, name)
        command = [PACKAGE, "--build-dir", build, "--version", version, "--out", out,
                   "--base-url", f"{server.base}/{name}", "--notes", f"Release {version}"]
        if deb and name != "b":
            command.append("--deb")
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH, "ZEPHRIN_SIGNING_KEY": key.secret_file})
        released[name] = out
    # B as the release server publishes it.
    with open(os.path.join(released["b"], "latest.json")) as f:
        released["manifest"] = json.load(f)
    released["tarball"] = read(os.path.join(released["b"], f"zephrin-{B}-linux-x86_64.tar.gz"))
    server.route("/b/latest.json", released["manifest"])
    server.route(f"/b/zephrin-{B}-linux-x86_64.tar.gz", released["tarball"])


def tearDownModule():
    if "server" in released:
        released["server"].close()
        released["key"].close()
        shutil.rmtree(released["work"], ignore_errors=True)


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def read_if_there(path):
    try:
        return read(path, "r")
    except FileNotFoundError:
        return None


def desktop_value(path, key):
    for line in read(path, "r").splitlines():
        if line.startswith(key + "="):
            return line[len(key) + 1:]
    return None


def exec_program(path):
    """The program a desktop entry's Exec starts (its first, quoted argument)."""
    value = desktop_value(path, "Exec")
    assert value.startswith('"'), value
    return value[1:value.index('"', 1)].replace("\\\\", "\\")


class Installed:
    """Version A installed by its install.sh into a fresh home."""

    def __init__(self, test, path=None, tarball=None):
        # A blank and a quote in the home's path, which the desktop entries must quote.
        self.home = tempfile.mkdtemp(prefix="zephrin home's-")
        test.addCleanup(shutil.rmtree, self.home, True)
        # The share parts follow XDG_DATA_HOME, here away from ~/.local/share.
        self.data = os.path.join(self.home, "data home")
        self.env = {**os.environ, **profile_environment(self.home), "XDG_DATA_HOME": self.data}
        if path:
            self.env["PATH"] = path + os.pathsep + self.env["PATH"]
        self.prefix = os.path.join(self.home, ".local", "opt", "zephrin")
        self.entry = os.path.join(self.data, "applications", f"{IDENTIFIER}.desktop")
        self.handler = os.path.join(self.data, "applications", f"{IDENTIFIER}-url-handler.desktop")
        os.makedirs(os.path.join(self.home, "tmp"))
        unpacked = os.path.join(self.home, "Downloads", "zephrin")
        os.makedirs(unpacked)
        tarball = tarball or os.path.join(released["a"], f"zephrin-{A}-linux-x86_64.tar.gz")
        subprocess.run(["tar", "-xzf", tarball, "-C", unpacked], check=True)
        self.install_output = subprocess.run(["sh", os.path.join(unpacked, "install.sh")], env=self.env, check=True,
                                             capture_output=True, text=True).stdout
        self.test = test

    def tree(self):
        found = set()
        for folder, folders, files in os.walk(self.home):
            for name in folders + files:
                found.add(os.path.relpath(os.path.join(folder, name), self.home))
        return found

    def start(self):
        """The program the desktop entry names, in the harness, with this home."""
        program = exec_program(self.entry)
        saved = harness.BINARY
        harness.BINARY = program
        try:
            h = Harness(home=self.home, env={"XDG_DATA_HOME": self.data})
        finally:
            harness.BINARY = saved
        self.test.addCleanup(h.__exit__, None, None, None)
        return h

    def offer(self, h, path):
        h.ctl("updater_settings", settings={
            "endpoints": [released["server"].base + path],
            "pubkey": released["key"].pubkey(),
            "dangerousInsecureTransportProtocol": True,
        })

    def leftovers(self):
        temp = os.path.join(self.home, "tmp")
        return [name for name in os.listdir(temp) if name.startswith(("zephrin-download-", "zephrin-update-"))]


class UserInstall(unittest.TestCase):
    def test_a_updates_itself_to_b_in_its_own_folder_and_its_entries_still_start_it(self):
        installed = Installed(self)
        program = os.path.join(installed.prefix, "zephrin")
        for entry in (installed.entry, installed.handler):
            subprocess.run(["desktop-file-validate", entry], check=True)
            self.assertEqual(exec_program(entry), program)
        self.assertEqual(os.readlink(os.path.join(installed.home, ".local", "bin", "zephrin")), program)
        for size in ("16x16", "48x48", "512x512"):
            self.assertTrue(os.path.isfile(os.path.join(
                installed.data, "icons", "hicolor", size, "apps", f"{IDENTIFIER}.png")))

        h = installed.start()
        self.assertEqual(h.call("plugin:app|version"), A)
        installed.offer(h, "/b/latest.json")
        self.assertEqual(h.call("check_for_updates")["version"], B)
        h.send({"id": 900, "cmd": "install_update"})
        self.assertEqual(h.wait(60), 0)
        stamp = os.path.join(installed.prefix, "package-stamp")
        # The installer swaps the folder's files while this looks, so the stamp may be
        # missing for a moment.
        wait_until(lambda: read_if_there(stamp) == f"version={B}\n" and not any(
            name.startswith(".zephrin-update") for name in os.listdir(installed.prefix)), 30, "the installed B")

        again = installed.start()
        self.assertEqual(again.call("plugin:app|version"), B)
        for entry in (installed.entry, installed.handler):
            self.assertEqual(exec_program(entry), program)
        self.assertEqual(installed.leftovers(), [], "a download was left in the temporary folder")
        self.assertFalse(os.path.exists(os.path.join(installed.prefix, ".zephrin-install-failure")))
        again.finish()

    def test_refused_packages_leave_a_running_and_an_older_offer_installs_nothing(self):
        installed = Installed(self)
        server = released["server"]
        good = released["tarball"]
        changed = bytearray(good)
        changed[len(changed) // 2] ^= 0x01
        other = SigningKey()
        self.addCleanup(other.close)
        entry = released["manifest"]["platforms"]["linux-x86_64"]
        cases = {
            "changed": (bytes(changed), entry["signature"]),
            "other-key": (good, other.sign(good)),
        }
        reasons = {"changed": "signature", "other-key": "another key"}
        for name, (data, signature) in cases.items():
            server.route(f"/{name}/package.tar.gz", data)
            server.route(f"/{name}/latest.json", {"version": B, "platforms": {"linux-x86_64": {
                "url": f"{server.base}/{name}/package.tar.gz", "signature": signature}}})
        server.route("/older/latest.json", {**released["manifest"], "version": OLDER})

        h = installed.start()
        for name in cases:
            with self.subTest(name):
                installed.offer(h, f"/{name}/latest.json")
                answer = h.call_raw("install_update", timeout=60)
                self.assertTrue(answer.get("err", "").startswith("Failed to install update: "), answer)
                self.assertRegex(answer["err"], reasons[name])
                self.assertEqual(h.call("plugin:app|version"), A)
        installed.offer(h, "/older/latest.json")
        self.assertEqual(h.call("check_for_updates"), {"available": False})
        self.assertEqual(h.call_raw("install_update").get("err"), "No update available")
        h.finish()
        self.assertEqual(read(os.path.join(installed.prefix, "package-stamp"), "r"), f"version={A}\n")

        again = installed.start()
        self.assertEqual(again.call("plugin:app|version"), A)
        again.finish()

        # The uninstall takes what the install made and leaves what the program keeps.
        made_by_program = installed.tree()
        subprocess.run(["sh", os.path.join(installed.prefix, "install.sh"), "--uninstall"], env=installed.env,
                       check=True, stdout=subprocess.DEVNULL)
        left = installed.tree()
        self.assertFalse(os.path.exists(installed.prefix))
        self.assertFalse(os.path.lexists(os.path.join(installed.home, ".local", "bin", "zephrin")))
        self.assertFalse(os.path.exists(installed.entry))
        self.assertFalse(os.path.exists(installed.handler))
        self.assertFalse([p for p in left if p.startswith(os.path.join("data home", "icons"))], left)
        self.assertFalse(os.path.exists(os.path.join(installed.home, ".local", "share", "icons")))
        self.assertIn(os.path.join(".config", IDENTIFIER), left)
        self.assertLessEqual(left, made_by_program)


    def test_the_uninstall_forgets_the_scheme_default_that_named_its_handler_and_keeps_the_users_others(self):
        installed = Installed(self)
        handler = f"{IDENTIFIER}-url-handler.desktop"
        mimeapps = os.path.join(installed.home, ".config", "mimeapps.list")
        # The program makes its handler the scheme's default as it starts.
        h = installed.start()
        wait_until(lambda: f"x-scheme-handler/veltrix-zephrin={handler}" in (read_if_there(mimeapps) or ""), 20,
                   "the scheme's default in mimeapps.list")
        h.finish()
        with open(mimeapps, "a") as f:
            f.write("text/html=firefox.desktop\n\n[Added Associations]\n"
                    f"x-scheme-handler/veltrix-zephrin=other.desktop;{handler};\n"
                    "x-scheme-handler/mailto=thunderbird.desktop;\n")
        subprocess.run(["sh", os.path.join(installed.prefix, "install.sh"), "--uninstall"], env=installed.env,
                       check=True, stdout=subprocess.DEVNULL)
        left = read(mimeapps, "r")
        self.assertNotIn(handler, left)
        for kept in ("[Default Applications]", "text/html=firefox.desktop", "[Added Associations]",
                     "x-scheme-handler/veltrix-zephrin=other.desktop;", "x-scheme-handler/mailto=thunderbird.desktop;"):
            self.assertIn(kept, left.splitlines())

    def test_a_missing_system_library_is_named_with_the_apt_line_that_adds_it(self):
        tools = tempfile.mkdtemp(prefix="zephrin-tools-")
        self.addCleanup(shutil.rmtree, tools, True)
        ldd = os.path.join(tools, "ldd")
        with open(ldd, "w") as f:
            f.write("#!/bin/sh\necho '\tlibwebkit2gtk-4.1.so.0 => not found'\n")
        os.chmod(ldd, 0o755)
        installed = Installed(self, path=tools)
        self.assertIn("these system libraries are missing: libwebkit2gtk-4.1.so.0", installed.install_output)
        line = [line for line in installed.install_output.splitlines() if "sudo apt install" in line]
        self.assertEqual(len(line), 1, installed.install_output)
        self.assertIn("libwebkit2gtk-4.1-0", line[0].split())


class Packaging(unittest.TestCase):
    def test_two_packagings_of_one_build_give_the_same_bytes(self):
        first, second = released["a"], released["a-again"]
        names = sorted(os.listdir(first))
        self.assertIn(f"zephrin-{A}-linux-x86_64.tar.gz", names)
        self.assertIn(f"zephrin-{A}-linux-x86_64.tar.gz.minisig", names)
        for name in names:
            if name == "latest.json":
                continue  # each names its own folder
            with self.subTest(name):
                self.assertEqual(read(os.path.join(first, name)), read(os.path.join(second, name)))

    def test_the_deb_depends_on_the_libraries_the_program_opens_on_first_use(self):
        deb = os.path.join(released["a"], f"zephrin_{A}_amd64.deb")
        if not os.path.exists(deb):
            self.skipTest("no .deb was made (dpkg-deb missing)")
        # The program links none of these, so dpkg-shlibdeps cannot find them.
        opened = set()
        for folder, _, names in os.walk(os.path.join(TOP, "src")):
            for name in names:
                if name.endswith(".cpp"):
                    with open(os.path.join(folder, name), encoding="utf-8") as source:
                        opened.update(re.findall(r'"(lib[\w+.-]+\.so\.\d+)"', source.read()))
        self.assertIn("libcurl.so.4", opened)
        cache = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True).stdout
        named = {entry.strip().split(" ")[0] for entry in depends.split(",")}
        for soname in sorted(opened):
            with self.subTest(soname):
                path = re.search(rf"^\s*{re.escape(soname)} \(.*x86-64.*\) => (\S+)$", cache, re.MULTILINE)
                self.assertIsNotNone(path, f"{soname} is not installed here")
                owner = subprocess.run(["dpkg-query", "-S", os.path.realpath(path.group(1))], capture_output=True,
                                       text=True).stdout.split(":")[0]
                self.assertIn(owner, named, depends)

    def test_the_manifest_names_the_package_and_its_signature(self):
        manifest = released["manifest"]
        self.assertEqual(manifest["version"], B)
        self.assertEqual(manifest["notes"], f"Release {B}")
        self.assertEqual(manifest["pub_date"], "2023-11-14T22:13:20Z")
        entry = manifest["platforms"]["linux-x86_64"]
        self.assertEqual(entry["url"], f"{released['server'].base}/b/zephrin-{B}-linux-x86_64.tar.gz")
        self.assertEqual(base64.b64decode(entry["signature"]),
                         read(os.path.join(released["b"], f"zephrin-{B}-linux-x86_64.tar.gz.minisig")))


@unittest.skipUnless(os.geteuid() == 0, "the .deb is installed with apt, which needs root")
class SystemPackage(unittest.TestCase):
    def setUp(self):
        for tool in ("apt-get", "dpkg-deb", "lintian"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} missing (scripts/setup installs it)")
        known = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "zephrin"], capture_output=True, text=True)
        if "ok installed" in known.stdout:
            self.skipTest("a zephrin package is already installed on this machine")
        self.deb = os.path.join(released["a"], f"zephrin_{A}_amd64.deb")

    def apt(self, *arguments):
        env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
        # No sources: apt installs the local file or fails, and asks no server for anything.
        no_sources = tempfile.mkdtemp(prefix="zephrin-no-sources-")
        try:
            # Another apt on the machine is waited for rather than failed on.
            options = ["Dpkg::Use-Pty=0", "DPkg::Lock::Timeout=120", "Dir::Etc::SourceList=/dev/null",
                       f"Dir::Etc::SourceParts={no_sources}"]
            command = ["apt-get", "-y", "-q"] + [part for option in options for part in ("-o", option)]
            return subprocess.run(command + list(arguments), env=env, capture_output=True, text=True)
        finally:
            os.rmdir(no_sources)

    def test_the_deb_installs_leaves_updates_to_the_package_manager_and_removes_cleanly(self):
        lint = subprocess.run(["lintian", self.deb], capture_output=True, text=True)
        self.assertFalse([line for line in lint.stdout.splitlines() if line.startswith("E:")], lint.stdout)

        installed = self.apt("install", self.deb)
        self.addCleanup(self.apt, "purge", "zephrin")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(os.readlink("/usr/bin/zephrin"), "/opt/zephrin/zephrin")
        entry = f"/usr/share/applications/{IDENTIFIER}.desktop"
        subprocess.run(["desktop-file-validate", entry], check=True)
        self.assertIn("x-scheme-handler/veltrix-zephrin;", desktop_value(entry, "MimeType"))
        self.assertTrue(os.path.isfile(f"/usr/share/icons/hicolor/256x256/apps/{IDENTIFIER}.png"))

        saved = harness.BINARY
        harness.BINARY = "/usr/bin/zephrin"
        try:
            h = Harness()
        finally:
            harness.BINARY = saved
        self.addCleanup(h.__exit__, None, None, None)
        self.assertEqual(h.call("plugin:app|version"), A)
        server = released["server"]
        h.ctl("updater_settings", settings={"endpoints": [server.base + "/b/latest.json"],
                                            "pubkey": released["key"].pubkey(),
                                            "dangerousInsecureTransportProtocol": True})
        self.assertEqual(h.call("check_for_updates")["version"], B)
        asked = len(server.requests)
        answer = h.call_raw("install_update")
        self.assertIn(f"version {B} comes through the system's package manager", answer.get("err", ""))
        self.assertFalse([p for p in server.requests[asked:] if p.endswith(".tar.gz")], server.requests)
        h.finish()

        removed = self.apt("purge", "zephrin")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        for path in ("/opt/zephrin", "/usr/bin/zephrin", entry):
            self.assertFalse(os.path.lexists(path), path)


@unittest.skipUnless(os.geteuid() == 0, "apt installs the .deb from the repository, which needs root")
class AptRepository(unittest.TestCase):
    """A flat repository that scripts/package --apt-repo writes, read by apt through a
    signed-by sources line, with apt's own configuration: no other source is read and the
    machine's lists and caches stay as they were."""

    def setUp(self):
        for tool in ("apt-get", "dpkg-deb", "dpkg-scanpackages", "gpg", "gpgconf"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} missing (scripts/setup installs it)")
        known = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "zephrin"], capture_output=True, text=True)
        if "ok installed" in known.stdout:
            self.skipTest("a zephrin package is already installed on this machine")
        self.work = tempfile.mkdtemp(prefix="zephrin-apt-")
        self.addCleanup(shutil.rmtree, self.work, True)
        # apt reads the repository as its own unprivileged user: the folders are open to it.
        os.chmod(self.work, 0o755)

    def signing_key(self, name):
        """An OpenPGP key made for the test in a keyring of its own: its secret key file."""
        home = os.path.join(self.work, f"gnupg-{name}")
        os.makedirs(home, mode=0o700)
        env = {**os.environ, "GNUPGHOME": home}
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "all"], env=env, capture_output=True)
        subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", f"Zephrin test {name}",
                        "ed25519", "sign", "never"], env=env, check=True, capture_output=True)
        secret = os.path.join(self.work, f"{name}.asc")
        with open(secret, "wb") as f:
            f.write(subprocess.run(["gpg", "--batch", "--armor", "--export-secret-keys"], env=env, check=True,
                                   capture_output=True).stdout)
        return secret

    def release_into(self, repo, version, key):
        out = os.path.join(self.work, f"out-{version}")
        subprocess.run([PACKAGE, "--build-dir", released["build"], "--version", version, "--out", out,
                        "--apt-repo", repo], check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH, "ZEPHRIN_APT_SIGNING_KEY": key})
        os.chmod(repo, 0o755)

    def apt(self, sources, *arguments):
        """apt-get with the one sources line given, lists and caches of the test's own."""
        state = os.path.join(self.work, "apt")
        for folder in ("lists/partial", "cache/archives/partial", "parts", "trusted.gpg.d"):
            os.makedirs(os.path.join(state, folder), exist_ok=True)
        source_list = os.path.join(state, "sources.list")
        with open(source_list, "w") as f:
            f.write(sources + "\n")
        options = ["Dpkg::Use-Pty=0", "DPkg::Lock::Timeout=120", f"Dir::Etc::SourceList={source_list}",
                   f"Dir::Etc::SourceParts={os.path.join(state, 'parts')}",
                   f"Dir::State::Lists={os.path.join(state, 'lists')}", f"Dir::Cache={os.path.join(state, 'cache')}",
                   "Dir::Etc::Trusted=/dev/null", f"Dir::Etc::TrustedParts={os.path.join(state, 'trusted.gpg.d')}",
                   "APT::Get::List-Cleanup=0"]
        command = ["apt-get", "-y", "-q"] + [part for option in options for part in ("-o", option)]
        return subprocess.run(command + list(arguments), env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"},
                              capture_output=True, text=True)

    def installed_version(self):
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", "zephrin"], capture_output=True, text=True).stdout

    def test_an_upgrade_through_apt_brings_b_and_a_repository_signed_by_another_key_is_refused(self):
        ours, other = self.signing_key("ours"), self.signing_key("other")
        repo = os.path.join(self.work, "repo")
        self.release_into(repo, A, ours)
        keyring = os.path.join(self.work, "zephrin-archive-keyring.gpg")
        shutil.copy(os.path.join(repo, "zephrin-archive-keyring.gpg"), keyring)
        os.chmod(keyring, 0o644)
        line = f"deb [signed-by={keyring}] file:{repo} ./"

        updated = self.apt(line, "update")
        self.assertEqual(updated.returncode, 0, updated.stdout + updated.stderr)
        installed = self.apt(line, "install", "zephrin")
        self.addCleanup(self.apt, line, "purge", "zephrin")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(self.installed_version(), A)

        self.release_into(repo, B, ours)
        for step in ("update", "upgrade"):
            done = self.apt(line, step)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.installed_version(), B)

        # The same releases signed by another key are not read at all.
        foreign = os.path.join(self.work, "foreign")
        self.release_into(foreign, "5.2.0", other)
        foreign_line = f"deb [signed-by={keyring}] file:{foreign} ./"
        refused = self.apt(foreign_line, "update")
        self.assertIn("NO_PUBKEY", refused.stdout + refused.stderr)
        self.assertIn("is not signed", refused.stdout + refused.stderr)
        upgrade = self.apt(foreign_line, "upgrade")
        self.assertEqual(self.installed_version(), B, upgrade.stdout)

        removed = self.apt(line, "purge", "zephrin")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(self.installed_version(), "")


if __name__ == "__main__":
    unittest.main()
