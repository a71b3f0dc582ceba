"""Appliance set-up over Bluetooth LE through the program, against a stand-in for
BlueZ (tests/fixtures/fake_bluez.py) on a private bus that each test starts itself;
the program finds it through DBUS_SYSTEM_BUS_ADDRESS."""

import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import CallRejected, Harness

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_BLUEZ = os.path.join(HERE, "..", "fixtures", "fake_bluez.py")
PYTHON = "/usr/bin/python3"
SERVICE = "ffffffff-ffff-ffff-ffff-fffffffffff0"
APPLIANCE = "0A:1B:2C:3D:4E:5F"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def missing_tools():
    if shutil.which("dbus-daemon") is None:
        return "dbus-daemon is needed"
    probe = subprocess.run([PYTHON, "-c", "import dbus, dbus.service; from gi.repository import GLib"],
                           capture_output=True)
    if probe.returncode != 0:
        return "python3-dbus and python3-gi are needed for the BlueZ stand-in"
    return None


def uuid(last):
    return "ffffffff-ffff-ffff-ffff-fffffffffff" + last


@contextlib.contextmanager
def fake_bluez(scenario):
    """A private bus with the stand-in on it; yields (bus address, writes log path)."""
    folder = tempfile.mkdtemp(prefix="zephrin-bluez-")
    config = os.path.join(folder, "bus.conf")
    with open(config, "w") as out:
        out.write(BUS_CONFIG.format(socket=os.path.join(folder, "bus")))
    daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    fake = None
    try:
        address = daemon.stdout.readline().strip()
        scenario_path = os.path.join(folder, "scenario.json")
        with open(scenario_path, "w") as out:
            json.dump(scenario, out)
        writes = os.path.join(folder, "writes.jsonl")
        fake = subprocess.Popen([PYTHON, FAKE_BLUEZ, address, scenario_path, writes],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if fake.stdout.readline().strip() != "ready":
            raise RuntimeError("the BlueZ stand-in did not start")
        yield address, writes
    finally:
        if fake:
            fake.stdin.close()
            fake.wait(10)
            fake.stdout.close()
        daemon.terminate()
        daemon.wait(10)
        daemon.stdout.close()
        shutil.rmtree(folder, ignore_errors=True)


def written(writes, characteristic):
    """The values written to one characteristic, in order, as bytes."""
    if not os.path.exists(writes):
        return []
    values = []
    with open(writes) as source:
        for line in source:
            entry = json.loads(line)
            if entry["uuid"] == uuid(characteristic):
                # Every request is a write with response.
                assert entry["type"] == "request", entry
                values.append(bytes.fromhex(entry["hex"]))
    return values


def appliance(**extra):
    return {"address": APPLIANCE, "uuids": [SERVICE], "provisioning": True, "rssi": -60, **extra}


class BluetoothTest(unittest.TestCase):
    def setUp(self):
        reason = missing_tools()
        if reason:
            self.skipTest(reason)

    @contextlib.contextmanager
    def program(self, scenario):
        with fake_bluez(scenario) as (address, writes):
            with Harness(env={"DBUS_SYSTEM_BUS_ADDRESS": address}) as program:
                yield program, writes

    def rejected(self, program, cmd, args=None):
        with self.assertRaises(CallRejected) as caught:
            program.call(cmd, args)
        return str(caught.exception.args[0])

    def test_commands_before_an_adapter_and_without_one_say_so(self):
        with self.program({"adapters": 0}) as (program, _):
            not_initialised = "Adapter not initialized - call initialize() first"
            self.assertEqual(self.rejected(program, "ble_connect", {"deviceId": APPLIANCE}),
                             "Failed to connect to device: " + not_initialised)
            self.assertEqual(self.rejected(program, "ble_scan", {"durationMs": 100}),
                             "Failed to scan for devices: " + not_initialised)
            self.assertEqual(self.rejected(program, "ble_initialize"),
                             "Failed to initialize BLE: Bluetooth adapter not found or not enabled")
            program.wait_stdout("[BLE] Initializing BLE adapter...")
            self.assertIs(program.call("ble_verify_connection"), False)
            self.assertIsNone(program.call("ble_disconnect"))

    def test_the_program_exits_while_a_long_scan_is_running(self):
        with self.program({"devices": [appliance()]}) as (program, _):
            program.call("ble_initialize")
            program.send({"id": 999, "cmd": "ble_scan", "args": {"durationMs": 3600000}})
            program.wait_stdout("[BLE] Starting scan for 3600000 ms")
            self.assertEqual(program.finish(timeout=20), 0)

    def test_commands_queued_behind_a_long_scan_leave_file_work_free(self):
        # More queued commands than the blocking pool has threads: queued, they hold none.
        queued = 20
        with self.program({"devices": [appliance()]}) as (program, _):
            program.call("ble_initialize")
            program.send({"id": 900, "cmd": "ble_scan", "args": {"durationMs": 3600000}})
            program.wait_stdout("[BLE] Starting scan for 3600000 ms")
            for index in range(queued):
                program.send({"id": 901 + index, "cmd": "ble_verify_connection"})
            folder = os.path.join(program.home, ".config", "com.kestrelia.veltrix.zephrin")
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "still-works.txt")
            started = time.monotonic()
            self.assertIsNone(program.call("plugin:fs|write_text_file", {"path": path, "data": "yes"}))
            self.assertEqual(program.call("plugin:fs|read_text_file", {"path": path}), "yes")
            self.assertLess(time.monotonic() - started, 5)
            # The queue is still behind the scan: none of them has answered.
            with program._condition:
                answered = [key for key in ("900", "901", str(900 + queued)) if key in program._answers]
            self.assertEqual(answered, [])
            self.assertEqual(program.finish(timeout=20), 0)

    def test_a_refusing_appliance_is_tried_three_times(self):
        with self.program({"devices": [appliance(connect_failures=3)]}) as (program, _):
            self.assertIsNone(program.call("ble_initialize"))
            program.call("ble_scan", {"durationMs": 100})
            reason = "org.bluez.Error.Failed: le-connection-abort-by-local"
            self.assertEqual(self.rejected(program, "ble_connect", {"deviceId": APPLIANCE}),
                             "Failed to connect to device: Connection failed after 3 retries: " + reason)
            for attempt in (1, 2, 3):
                program.wait_stderr("[BLE:WARN] Connection attempt %d failed: %s" % (attempt, reason))
            program.wait_stderr("[BLE:ERROR] Connection failed after retries: " + reason)
            self.assertIn("[BLE] Connecting to device: " + APPLIANCE, program.stdout_lines)

    def test_scan_lists_appliances_first_and_nameless_strangers_only_when_near(self):
        strangers = [
            {"address": "00:00:00:00:00:01", "rssi": -79},
            {"address": "00:00:00:00:00:02", "rssi": -80},
            {"address": "00:00:00:00:00:03", "name": "Watch"},
            {"address": "00:00:00:00:00:04", "name": "Speaker", "rssi": -30},
        ]
        with self.program({"devices": strangers}) as (program, _):
            program.call("ble_initialize")
            found = program.call("ble_scan", {"durationMs": 200})
            self.assertEqual(found, [
                {"id": "00:00:00:00:00:04", "name": "Speaker", "rssi": -30, "isBox": False},
                {"id": "00:00:00:00:00:01", "name": None, "rssi": -79, "isBox": False},
                {"id": "00:00:00:00:00:03", "name": "Watch", "rssi": None, "isBox": False},
            ])
            program.wait_stdout("[BLE] Filtered scan empty — falling back to unfiltered scan")
            program.wait_stdout("[BLE] Scan complete, found 3 devices")

        boxes = [appliance(rssi=-70), {"address": "0A:0A:0A:0A:0A:0A", "uuids": [SERVICE], "rssi": -50},
                 {"address": "00:00:00:00:00:09", "name": "Phone", "rssi": -10}]
        with self.program({"devices": boxes}) as (program, _):
            program.call("ble_initialize")
            found = program.call("ble_scan", {"durationMs": 200})
            self.assertEqual([(d["id"], d["name"]) for d in found],
                             [("0A:0A:0A:0A:0A:0A", "Veltrix"), (APPLIANCE, "Veltrix")])
            program.wait_stdout("[BLE] Filtered scan found 2 box(es)")

    def test_provisioning_writes_the_exact_documents(self):
        with self.program({"devices": [appliance()]}) as (program, writes):
            program.call("ble_initialize")
            program.call("ble_scan", {"durationMs": 100})
            self.assertEqual(self.rejected(program, "ble_connect", {"deviceId": APPLIANCE.lower()}),
                             "Failed to connect to device: Device not found: " + APPLIANCE.lower())
            self.assertIsNone(program.call("ble_connect", {"deviceId": APPLIANCE}))
            self.assertIs(program.call("ble_verify_connection"), True)

            credentials = {"username": "Caf\u00e9 \"net\"", "password": "pa\\ss"}
            self.assertEqual(program.call("ble_send_wifi_credentials", {"credentials": credentials}), "OK")
            self.assertEqual(program.call("ble_send_wifi_credentials", {"credentials": ["Home", "pw"]}), "OK")
            self.assertEqual(written(writes, "1"), [
                b'{"username":"Caf\xc3\xa9 \\"net\\"","password":"pa\\\\ss"}',
                b'{"username":"Home","password":"pw"}',
            ])
            self.assertFalse([l for l in program.stdout_lines + program.stderr_lines if "pa\\ss" in l])

            # One Bluetooth command at a time: the address read waits out the change and its pause.
            program.send({"id": 900, "cmd": "ble_change_wifi_network", "args": {"request": {"action": "scan"}}})
            program.wait_stdout("[BLE] Changing WiFi network: action=scan")
            self.assertEqual(program.call("ble_get_ip_address"), "192.168.1.20")
            lines = program.stdout_lines
            self.assertLess(lines.index("[BLE] Change WiFi response: changed"), lines.index("[BLE] Getting IP address"))
            self.assertEqual(written(writes, "5"), [b'{"action":"scan","ssid":null,"password":null}'])
            self.assertEqual(written(writes, "4"), [b'{"offset":"0"}'])

            self.assertEqual(program.call("ble_configure_dhcp", {}), "OK")
            static = {"ip": "10.0.0.5", "subnetMask": "255.255.255.0", "gateway": "10.0.0.1", "dns": "1.1.1.1"}
            self.assertEqual(program.call("ble_configure_static_ip", {"config": static}), "OK")
            self.assertEqual(program.call("ble_get_ip_configuration"), [
                {"name": "lan", "type": "ethernet", "device": "eth0", "ip": "10.0.0.5", "gateway": "10.0.0.1",
                 "dns": "1.1.1.1"}])
            self.assertEqual(written(writes, "7"), [
                b'{"action":"configure_dhcp","interface":"eth0","ip":null,"subnetMask":null,"gateway":null,"dns":null}',
                b'{"action":"configure_static","interface":"eth0","ip":"10.0.0.5","subnetMask":"255.255.255.0",'
                b'"gateway":"10.0.0.1","dns":"1.1.1.1"}',
                b'{"action":"get_config","interface":null,"ip":null,"subnetMask":null,"gateway":null,"dns":null}',
            ])
            self.assertEqual(program.call("ble_get_network_info"), [
                {"TYPE": "wifi", "STATE": "connected", "CONNECTION": "Home", "DEVICE": "wlan0"}])

            networks = program.call("ble_list_wifi_networks")
            self.assertEqual(len(networks), 3)
            self.assertEqual(list(networks[0]), ["network", "mode", "channel", "rate", "signal", "bars", "security"])
            self.assertEqual(written(writes, "3"), [b'{"all":true,"refresh":true}'])
            program.wait_stdout("[BLE] Full-list protocol returned 3 networks")
            # The link and its bus connection live until the process ends, and leave quietly.
            self.assertEqual(program.finish(), 0)

    def test_names_are_validated_in_bytes_before_they_are_sent(self):
        with self.program({"devices": [appliance()]}) as (program, writes):
            program.call("ble_initialize")
            program.call("ble_scan", {"durationMs": 100})
            program.call("ble_connect", {"deviceId": APPLIANCE})
            name_refused = "Failed to write device name: Validation error: Device name must be 1-30 characters"
            # 31, 32 and 33 bytes; the last is only eleven characters.
            for name in ("n" * 31, "n" * 30 + "\u00e9", "\u20ac" * 11):
                self.assertEqual(self.rejected(program, "ble_write_device_name", {"name": name}), name_refused)
            self.assertIsNone(program.call("ble_write_device_name", {"name": "\u20ac" * 10}))
            self.assertEqual(program.call("ble_read_device_name"), "\u20ac" * 10)
            self.assertEqual(written(writes, "8"), ["\u20ac".encode() * 10])

            self.assertEqual(self.rejected(program, "ble_set_hostname", {"hostname": "h" * 64}),
                             "Failed to set hostname: Validation error: Hostname must be 1-63 characters")
            self.assertEqual(program.call("ble_set_hostname", {"hostname": "h" * 63}), "OK")
            self.assertEqual(program.call("ble_get_hostname"), "veltrix-box")
            self.assertEqual(written(writes, "9"), [
                b'{"action":"set","hostname":"' + b"h" * 63 + b'"}', b'{"action":"get","hostname":null}'])

    def test_an_appliance_without_the_full_list_is_paged_up_to_twenty_networks(self):
        with self.program({"devices": [appliance()], "wifi": "paging", "networks": 25}) as (program, writes):
            program.call("ble_initialize")
            program.call("ble_scan", {"durationMs": 100})
            program.call("ble_connect", {"deviceId": APPLIANCE})
            answer = program.call_raw("ble_list_wifi_networks", timeout=60)
            networks = answer["ok"]
            self.assertEqual([n["network"] for n in networks], ["Net%02d" % i for i in range(20)])
            requests = written(writes, "3")
            self.assertEqual(requests[0], b'{"all":true,"refresh":true}')
            self.assertEqual(requests[1], b'{"index":"0","refresh":true}')
            self.assertEqual(requests[2], b'{"index":"1","refresh":false}')
            self.assertEqual(requests[-1], b'{"index":"19","refresh":false}')
            self.assertEqual(len(requests), 21)
            program.wait_stdout("[BLE] Found 20 WiFi networks")


if __name__ == "__main__":
    unittest.main()
