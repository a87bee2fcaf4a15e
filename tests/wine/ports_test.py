#!/usr/bin/env python3
"""`veloxa-cli ports` and `--adapter` on Windows, under Wine: what SetupAPI
tells of each port. Wine has no USB adapters, so the entries their drivers
make are written into the prefix's registry (the device's Enum key with its
port name, FTDI's latency timer, the SERIALCOMM value) and each port is
mapped to a virtual unit. Wine cannot give a device's parent, so the FTDI
serial comes from its bus driver's id here; the walk up to the USB device is
tested on Linux (tests/platform/PortIdsTests.cpp).

Usage: ports_test.py CLI SIM [TEST...]"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winetools import ENV, PREFIX, reg_add, reg_delete, wine  # noqa: E402

_args = argparse.ArgumentParser()
_args.add_argument("cli")
_args.add_argument("sim")
_args.add_argument("tests", nargs="*")
ARGS = _args.parse_args()

ENUM = r"HKLM\System\CurrentControlSet\Enum"
SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"
PORTS_CLASS = "{4d36e978-e325-11ce-bfc1-08002be10318}"
USB_CLASS = "{36fc9e60-c465-11cf-8056-444553540000}"
# COM numbers of this test alone: the prefix is shared with tests that run beside it.
FTDI, CP210X, CDC, PLAIN = 230, 231, 232, 233


# Devices as their drivers register them: instance id, its values, its Device Parameters.
DEVICES = [
    # FTDI: the USB device, and the bus driver's port under it.
    (r"USB\VID_0403&PID_6001\A50285BI", {"ClassGUID": USB_CLASS, "Service": "FTDIBUS", "Mfg": "FTDI",
                                          "DeviceDesc": "USB Serial Converter"}, {}),
    (r"FTDIBUS\VID_0403+PID_6001+A50285BIA\0000",
     {"ClassGUID": PORTS_CLASS, "Service": "FTSER2K", "Mfg": "FTDI", "DeviceDesc": "USB Serial Port",
      "FriendlyName": "USB Serial Port (COM%d)" % FTDI, "HardwareID": ["FTDIBUS\\COMPORT&VID_0403&PID_6001"]},
     {"PortName": "COM%d" % FTDI, "LatencyTimer": 16}),
    # CP210x: the USB device is the port.
    (r"USB\VID_10C4&PID_EA60\0001",
     {"ClassGUID": PORTS_CLASS, "Service": "silabser", "Mfg": "Silicon Labs",
      "DeviceDesc": "Silicon Labs CP210x USB to UART Bridge", "FriendlyName": "Silicon Labs CP210x (COM%d)" % CP210X,
      "HardwareID": [r"USB\VID_10C4&PID_EA60&REV_0100", r"USB\VID_10C4&PID_EA60"]},
     {"PortName": "COM%d" % CP210X}),
    # Windows' own CDC driver on one function of a composite device: its
    # maker is Microsoft's driver package, not the adapter's.
    (r"USB\VID_2E8A&PID_000A&MI_00\6&2D1B0E5&0&0000",
     {"ClassGUID": PORTS_CLASS, "Service": "usbser", "Mfg": "Microsoft", "DeviceDesc": "USB Serial Device"},
     {"PortName": "COM%d" % CDC}),
]


def add_device(instance, values, parameters):
    key = ENUM + "\\" + instance
    for name, value in values.items():
        if isinstance(value, list):
            reg_add(key, name, "\\0".join(value), "REG_MULTI_SZ")
        else:
            reg_add(key, name, value)
    for name, value in parameters.items():
        reg_add(key + r"\Device Parameters", name, value, "REG_DWORD" if isinstance(value, int) else "REG_SZ")


class PortsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="veloxa-ports-")
        cls.sims = []
        for com, profile in ((FTDI, "avr-m328"), (CP210X, "avr-calib")):
            sim = subprocess.Popen([ARGS.sim, "--com", str(com), "--profile", profile], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, VELOXA_HOME=cls.home))
            cls.sims.append(sim)
            device = sim.stdout.readline().strip()
            assert device.startswith("/dev/"), device
            link = os.path.join(PREFIX, "dosdevices", "com%d" % com)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(device, link)
        for com in (FTDI, CP210X, CDC, PLAIN):
            reg_add(SERIALCOMM, r"\Device\VeloxaPorts%d" % com, "COM%d" % com)
        for device in DEVICES:
            add_device(*device)

    @classmethod
    def tearDownClass(cls):
        for instance in (r"USB\VID_0403&PID_6001", r"FTDIBUS\VID_0403+PID_6001+A50285BIA", r"USB\VID_10C4&PID_EA60",
                         r"USB\VID_2E8A&PID_000A&MI_00"):
            reg_delete(ENUM + "\\" + instance)
        for com in (FTDI, CP210X, CDC, PLAIN):
            reg_delete(SERIALCOMM, r"\Device\VeloxaPorts%d" % com)
            link = os.path.join(PREFIX, "dosdevices", "com%d" % com)
            if os.path.lexists(link):
                os.remove(link)
        for sim in cls.sims:
            sim.terminate()
            sim.wait(10)
            sim.stdout.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def cli(self, *args):
        return wine(ARGS.cli, *args, env=dict(ENV, VELOXA_HOME=self.home))

    def our_lines(self, text):
        ours = ["COM%d" % com for com in (FTDI, CP210X, CDC, PLAIN)]
        lines = text.splitlines()
        kept = []
        for i, line in enumerate(lines):
            if line.split("\t")[0] in ours:
                kept.append(line)
                kept.extend(l for l in lines[i + 1:i + 2] if l.startswith("\t"))
        return kept

    def set_latency(self, ms):
        reg_add(ENUM + r"\FTDIBUS\VID_0403+PID_6001+A50285BIA\0000\Device Parameters", "LatencyTimer", ms, "REG_DWORD")

    def test_each_port_says_what_its_driver_registered_and_nothing_more(self):
        self.set_latency(16)
        r = self.cli("ports")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.our_lines(r.stdout), [
            "COM%d\t\\\\.\\COM%d\tFTDI USB Serial Port (0403:6001, serial A50285BI, FTSER2K, latency timer 16 ms)"
            % (FTDI, FTDI),
            "\tCOM%d holds each answer up to 16 ms: set Device Manager > Ports (COM & LPT) > COM%d > Properties > "
            "Port Settings > Advanced > Latency Timer (msec) to 1" % (FTDI, FTDI),
            "COM%d\t\\\\.\\COM%d\tSilicon Labs CP210x USB to UART Bridge (10c4:ea60, serial 0001, silabser)"
            % (CP210X, CP210X),
            "COM%d\t\\\\.\\COM%d\tUSB Serial Device (2e8a:000a, usbser)" % (CDC, CDC),
            "COM%d\t\\\\.\\COM%d" % (PLAIN, PLAIN),
        ])
        r = self.cli("--json", "ports")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        ports = {p["port"]: p for p in json.loads(r.stdout)["ports"]}
        self.assertEqual(ports[FTDI], {
            "port": FTDI, "device": "\\\\.\\COM%d" % FTDI, "driver": "FTSER2K", "latencyMs": 16,
            "usb": {"vendorId": "0403", "productId": "6001", "manufacturer": "FTDI", "product": "USB Serial Port",
                    "serial": "A50285BI"}})
        self.assertEqual(ports[PLAIN], {"port": PLAIN, "device": "\\\\.\\COM%d" % PLAIN})

        # At 1 ms there is nothing to set.
        self.set_latency(1)
        lines = self.our_lines(self.cli("ports").stdout)
        self.assertIn("latency timer 1 ms)", lines[0])
        self.assertFalse(lines[1].startswith("\t"), lines)

    def test_an_adapter_is_found_by_its_serial_number(self):
        for serial, key in (("A50285BI", 0x1010), ("0001", 0x1088)):
            with self.subTest(serial=serial):
                r = self.cli("--adapter", serial, "--json", "info")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(json.loads(r.stdout)["fields"]["hwKey"], key)
        r = self.cli("--adapter", "A50285BIA", "info")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("no USB adapter with serial number A50285BIA (present: A50285BI, 0001)", r.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *ARGS.tests])
