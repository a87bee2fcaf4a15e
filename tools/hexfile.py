"""Intel HEX text for the test and benchmark scripts."""


def write_hex(path, data):
    """Intel HEX of `data` from address 0, 16 bytes a record."""
    with open(path, "w") as f:
        for at in range(0, len(data), 16):
            chunk = data[at:at + 16]
            rec = [len(chunk), (at >> 8) & 0xFF, at & 0xFF, 0] + list(chunk)
            f.write(":%s%02X\r\n" % ("".join("%02X" % b for b in rec), (-sum(rec)) & 0xFF))
        f.write(":00000001FF\r\n")
