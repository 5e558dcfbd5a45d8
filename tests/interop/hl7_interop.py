#!/usr/bin/python3
"""Interoperability with an independent HL7 v2 implementation (python-hl7).

  1. As a device: accepts `kestravon -rc 127.0.0.1 <port>`, sends the framed
     sample and parses the ACK packet that comes back.
  2. As a listener: accepts `kestravon 127.0.0.1 <port>` (the sender), reads
     one frame and parses the message.

Usage: hl7_interop.py <kestravon binary>. Exits 0 when every check holds.
Every socket operation and every wait for the child is bounded.
"""

import socket
import subprocess
import sys

import hl7

TIMEOUT = 10.0  # seconds, for every socket operation and child wait
VT, FS, CR = b"\x0b", b"\x1c", b"\x0d"

# The sample as the sender sends it: ten segments, each ended by CR LF.
SAMPLE = (
    "MSH|^~\\&|||||20250619121407||ORU^R01|59|P|2.3.1||||0||UNICODE|||\r\n"
    "PID|1||123456^^^Hospital^MR||Zorvik^Tamo^^^Mr.||19800101|M\r\n"
    "OBR|1||304202||N|20240319150105|20240319151002|||2^3^1^N0002||||20240319000000"
    "|\u0421\u044b\u0432\u043e\u0440|||||||||||||||||||||||||||||||||\r\n"
    "OBX|1|NM|ALT|ALT|122|U/L|-|N|||F||122|20240319152205|||0||BS-600M|M1"
    "|3016:7BCC#3016:7FB9|261.3|1.0|\r\n"
    "OBX|2|NM|AST|AST|29|U/L|-|N|||F||29|20240319152211|||0||BS-600M|M1"
    "|3013:A10B#3013:B1B6|63.0|1.0|\r\n"
    "OBX|3|NM|ALP|ALP|82.8|U/L|-|N|||F||82.8|20240319152217|||0||BS-600M|M1"
    "|3010:FA32#3010:F3BF|162.6|1.0|\r\n"
    "OBX|4|NM|y-GT|?-GT|<4|U/L|-|N|<4||F||3|20240319152223|||0|<|BS-600M|M1"
    "|3004:2DBC#3004:317C|16.9|1.0|\r\n"
    "OBX|5|NM|TP|TP|64.0|g/L|-|N|||F||64.0|20240319152228|||0||BS-600M|M1"
    "|3005:770F|995.7|1.0|\r\n"
    "OBX|6|NM|ALB2|ALB ?|25.7|g/L|-|N|||F||25.7|20240319151729|||0||BS-600M|M1"
    "|3013:7671|7000.7|1.0|\r\n"
    "OBX|7|NM|UREA|UREA|3.5|mmol/L|-|N|||F||3.5|20240319152258|||0||BS-600M|M1"
    "|3010:8489#3010:77AE|184.6|1.0|\r\n"
).encode("utf-8")
FRAMED = VT + SAMPLE + FS + CR

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what)
    if not condition:
        failures.append(what)


def listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    sock.settimeout(TIMEOUT)
    return sock, sock.getsockname()[1]


def accept(sock, who):
    """The connection that `who` makes to `sock`; None, with the check
    failed, when none came in time."""
    try:
        conn, _ = sock.accept()
    except socket.timeout:
        check(False, "%s connects within %g s" % (who, TIMEOUT))
        return None
    conn.settimeout(TIMEOUT)
    return conn


def read_frame(conn):
    """Reads up to and including the first FS CR; b"" when none came, the
    peer having closed or sent nothing for TIMEOUT."""
    data = b""
    while FS + CR not in data:
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            return b""
        if not chunk:
            return b""
        data += chunk
    return data[: data.index(FS + CR) + 2]


def segment_name(segment):
    # python-hl7 ends segments at CR alone, so with CR LF line ends every
    # segment after the first begins with the LF.
    return str(segment[0]).lstrip("\n")


def stop(child):
    child.kill()
    try:
        out, err = child.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        out, err = b"", b"(child did not end)"
    return out, err


def receive_client_ack(binary):
    sock, port = listener()
    child = subprocess.Popen([binary, "-rc", "127.0.0.1", str(port)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        conn = accept(sock, "receive client")
        if conn is None:
            return
        conn.sendall(FRAMED)
        packet = read_frame(conn)
        # Without a packet nothing below can be judged, and the client has
        # no reason to end.
        check(packet != b"", "an ACK packet comes back within %g s" % TIMEOUT)
        if not packet:
            return
        check(packet.startswith(VT) and packet.endswith(FS + CR), "ACK packet is MLLP framed")
        ack = hl7.parse(packet[1:-2], encoding="utf-8")
        check(str(ack.segment("MSH")(9)) == "ACK^R01", "ACK MSH-9 is ACK^R01")
        check(str(ack.segment("MSH")(10)) == "59", "ACK MSH-10 is the sample's control ID")
        check(str(ack.segment("MSH")(12)) == "2.3.1", "ACK MSH-12 is the sample's version")
        check(str(ack.segment("MSA")(1)) == "AA", "ACK MSA-1 is AA")
        check(str(ack.segment("MSA")(2)) == "59", "ACK MSA-2 is the sample's MSH-10")
        message = hl7.parse(SAMPLE, encoding="utf-8")
        check(str(ack.segment("MSA")(2)) == str(message.segment("MSH")(10)),
              "ACK MSA-2 matches MSH-10 as python-hl7 reads the sample")
        conn.close()
        try:
            child.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        check(child.returncode == 0, "receive client ends with 0 within %g s when the device"
              " closes" % TIMEOUT)
    finally:
        out, err = stop(child)
        sock.close()
        check(b"Sent ACK packet in response.\n" in out, "receive client reports the ACK packet")
        if failures:
            sys.stdout.write(out.decode("utf-8", "replace") + err.decode("utf-8", "replace"))


def sender_message(binary):
    sock, port = listener()
    child = subprocess.Popen([binary, "127.0.0.1", str(port)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        conn = accept(sock, "sender")
        if conn is None:
            return
        frame = read_frame(conn)
        conn.close()
    finally:
        stop(child)
        sock.close()
    check(frame != b"", "the sender's frame comes within %g s" % TIMEOUT)
    if not frame:
        return
    check(len(frame) == 951, "sender's frame is 951 bytes")
    check(frame == FRAMED, "sender's frame holds the sample byte for byte")
    check(frame.startswith(VT) and frame.endswith(FS + CR), "sender's frame is MLLP framed")
    message = hl7.parse(frame[1:-2], encoding="utf-8")
    names = [segment_name(s) for s in message]
    check(len(message) == 10, "message has ten segments")
    check(names == ["MSH", "PID", "OBR"] + ["OBX"] * 7, "segments MSH, PID, OBR, 7 OBX")
    msh, pid, obr = message[0], message[1], message[2]
    check(str(msh(9)) == "ORU^R01", "MSH-9 is ORU^R01")
    check(str(msh(10)) == "59", "MSH-10 is 59")
    check(str(msh(12)) == "2.3.1", "MSH-12 is 2.3.1")
    check(str(msh(18)) == "UNICODE", "MSH-18 is UNICODE")
    check(str(pid(5)) == "Zorvik^Tamo^^^Mr.", "PID-5 is Zorvik^Tamo^^^Mr.")
    check(str(pid(5)(1)(1)) == "Zorvik", "PID-5.1 is Zorvik")
    check(str(obr(15)) == "\u0421\u044b\u0432\u043e\u0440", "OBR-15 is the Cyrillic text")
    obx = message[3:]
    check([str(s(1)) for s in obx] == [str(i) for i in range(1, 8)], "OBX-1 runs 1 to 7")
    check(str(obx[3](4)) == "?-GT" and str(obx[3](9)) == "<4", "fourth OBX: OBX-4 ?-GT, OBX-9 <4")
    check(str(obx[6](6)) == "mmol/L", "seventh OBX: OBX-6 mmol/L")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: hl7_interop.py <kestravon binary>")
    binary = sys.argv[1]
    receive_client_ack(binary)
    sender_message(binary)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
