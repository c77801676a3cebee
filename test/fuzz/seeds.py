#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/seed-*) from the unit tests' frames, data
units and documents. Files named regression-* are inputs of faults found earlier; this script writes them
too. Run it from anywhere; it replaces only seed-* and regression-* files."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def stamp(y, mo, d, h, mi, s):
    return bytes([s, mi, h, d, mo, y % 100])


def frame(typ=0, count=0, data=b"", seq=1, major=1, sub=0, command=2, source=bytes([1, 2, 3, 4, 5, 6]),
          target=bytes(6), time=stamp(2026, 12, 15, 12, 0, 0), no_unit=False):
    body = struct.pack("<HBB", seq, major, sub) + time + source + target
    unit = b"" if no_unit else bytes([typ, count]) + data
    body += struct.pack("<H", len(unit)) + bytes([command]) + unit
    return b"@@" + body + bytes([sum(body) & 0xFF]) + b"##"


# One valid unit of every decoded type, as the decoder tests build them: (type, count, objects).
ST = stamp(2026, 3, 5, 8, 9, 10)
UNITS = [
    (1, 1, bytes([3, 7, 0x03, 0x00]) + ST),
    (1, 2, bytes([1, 0, 0, 0]) + ST + bytes([2, 1, 0xFF, 0xFF]) + ST),
    (2, 1, bytes([1, 2, 3, 0x0A, 0x0B, 0xC0, 0xFF, 0x01, 0x01]) + "烟感 1 层".encode("gbk").ljust(31, b"\0") + ST),
    (3, 2, bytes([1, 1, 30, 2, 0, 0, 0, 3, 1, 0]) + ST + bytes([1, 1, 30, 2, 0, 0, 0, 4, 2, 0]) + ST),
    (4, 1, bytes([1, 2, 0x21, 7]) + ST),
    (5, 1, bytes([1, 0, 2, 10])),
    (6, 2, bytes([1, 0, 4]) + b"abcd" + bytes([2, 1, 2]) + "火警".encode("gbk")[:2]),
    (8, 1, bytes([1, 2]) + stamp(2026, 1, 2, 3, 4, 5)),
    (21, 1, bytes([0x05]) + ST),
    (24, 1, bytes([0x21, 7]) + ST),
    (25, 1, bytes([1, 0])),
    (26, 1, bytes([6]) + "装置".encode("gbk") + b"ab"),
    (28, 1, ST),
]

# The hexadecimal frames of the connection and answer tests.
TEST_FRAMES = [bytes.fromhex(h) for h in [
    "40400100010000000c0f0c1a0000000000000a0b0c0d0e0f0200030200952323",
    "40400200010000000c0f0c1a0000000000000a0b0c0d0e0f0200030000942323",
    "40400200010008090a05031a0a0b0c0d0e0f0000000000000000028d2323",
    "40400300010000000c0f0c1a0000000000000a0b0c0d0e0f02000607009f2323",
    "40400300010008090a05031a0a0b0c0d0e0f0000000000000200020700972323",
    "40400400010000000c0f0c1a0000000000000a0b0c0d0e0f0200030300992323",
    "40400500010000000c0f0c1a0000000000000a0b0c0d0e0f02000304009b2323",
    "40400500010008090a05031a0a0b0c0d0e0f0000000000000c00020401010221070a090805031a092323",
    "40400600010000000c0f0c1a0000000000000a0b0c0d0e0f0200031a00b22323",
    "40400600010008090a05031a0a0b0c0d0e0f0000000000000600051a01033c263e582323",
]]

DATA_FRAMES = [frame(t, c, d, seq=i + 1) for i, (t, c, d) in enumerate(UNITS)]


def write(target, name, content):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(content, str):
        content = content.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(content)


def clean():
    if not os.path.isdir(CORPUS):
        return
    for target in os.listdir(CORPUS):
        for name in os.listdir(os.path.join(CORPUS, target)):
            if name.startswith(("seed-", "regression-")):
                os.remove(os.path.join(CORPUS, target, name))


def splitter():
    # Byte 0: the number of read sizes at the end (0: every read fills the room).
    stream = b"".join(DATA_FRAMES)
    write("frame_splitter", "seed-one-frame", b"\0" + DATA_FRAMES[0])
    write("frame_splitter", "seed-all-types", b"\0" + stream)
    write("frame_splitter", "seed-test-frames", b"\0" + b"".join(TEST_FRAMES))
    write("frame_splitter", "seed-byte-by-byte", b"\x01" + DATA_FRAMES[2] + b"\x01")
    write("frame_splitter", "seed-odd-reads", b"\x03" + stream + bytes([7, 31, 200]))
    write("frame_splitter", "seed-garbage-before", b"\0" + b"xx@#\x00@" + DATA_FRAMES[4] + b"@")
    hashes = frame(6, 1, bytes([1, 0, 2]) + b"##")
    write("frame_splitter", "seed-end-mark-in-data", b"\0" + hashes + DATA_FRAMES[5])
    wrong_len = bytearray(DATA_FRAMES[5])
    wrong_len[24] += 3
    write("frame_splitter", "seed-wrong-length", b"\x02" + bytes(wrong_len) + DATA_FRAMES[6] + DATA_FRAMES[7] + bytes([13, 0]))
    big = frame(26, 1, bytes([255]) + b"a" * 255) * 5
    write("frame_splitter", "seed-large-frames", b"\x01" + big + b"\x00")
    long_text = frame(6, 1, bytes([1, 0, 250]) + b"t" * 250)
    write("frame_splitter", "seed-grows-buffer", b"\x02" + long_text * 3 + bytes([100, 0]))
    write("frame_splitter", "seed-full-buffer", b"\0" + b"@@" + b"\xff" * 2100)
    # A truncated frame's first eight bytes, then valid frames: the frames behind it are delivered.
    write("frame_splitter", "regression-truncated-fragment",
          b"\0" + bytes.fromhex("4040010001000000") + b"".join(DATA_FRAMES[:8]))


def answer():
    for i, f in enumerate(DATA_FRAMES):
        write("frame_answer", f"seed-type-{UNITS[i][0]}-{i}", f)
    for i, f in enumerate(TEST_FRAMES):
        write("frame_answer", f"seed-test-frame-{i}", f)
    write("frame_answer", "seed-heartbeat", frame(no_unit=True))
    write("frame_answer", "seed-response", frame(21, 1, UNITS[8][2], command=5))
    write("frame_answer", "seed-confirm", frame(1, 0, command=3))
    write("frame_answer", "seed-deny", frame(1, 0, command=6))
    write("frame_answer", "seed-unknown-type", frame(200, 1, b"\1\2"))
    write("frame_answer", "seed-wrong-count", frame(1, 3, UNITS[0][2]))
    bad = bytearray(DATA_FRAMES[0])
    bad[-3] ^= 0xFF
    write("frame_answer", "seed-bad-checksum", bytes(bad))
    write("frame_answer", "seed-version-0", frame(28, 1, ST, major=0, sub=9))
    # A data frame of major version 2: answered like any other, echoing its version.
    write("frame_answer", "regression-major-version-2", frame(21, 1, UNITS[8][2], major=2, sub=1))


def data_units():
    for i, (t, c, d) in enumerate(UNITS):
        write("data_unit", f"seed-type-{t}-{i}", bytes([t, c]) + d)
    write("data_unit", "seed-count-mismatch", bytes([3, 3]) + UNITS[3][2])
    write("data_unit", "seed-system-config-short", bytes([6, 1, 1, 0, 9, 0x41]))
    write("data_unit", "seed-bad-gbk", bytes([26, 1, 2, 0x81, 0x20]))


def instance_config():
    demo = os.path.join(HERE, "..", "..", "etc", "demo", "instance.json")
    with open(demo, "rb") as f:
        write("instance_config", "seed-demo-instance", f.read())
    tag = {"id": "t1", "name": "温度", "dataUnitType": 3, "systemType": 1, "systemAddress": 0, "componentType": 30,
           "componentAddress": "02000000", "buildingComponentAnalog": "temperature",
           "tagValue": {"minRaw": 0, "maxRaw": 100, "minValue": 32, "maxValue": 212}, "fixed": 1, "mod": 2,
           "range": {"method": "valid", "minValue": 0, "maxValue": 100}}
    sys_tag = {"id": "fire", "dataUnitType": 1, "systemType": 1, "systemAddress": 0, "buildingSystemState": "fire"}
    uitd_tag = {"id": "power", "dataUnitType": 21, "uitdRunningState": "mainPowerFault",
                "range": {"method": "invalid", "conditions": [
                    {"mode": "delta", "condition": "range", "minValue": -5, "maxValue": 5, "invalidType": "jump"}],
                          "active": "latest", "invalidAction": "save"}}
    doc = {"id": "i1", "name": "n", "driverType": "gbt26875",
           "device": {"settings": {"address": "1,2,3,4,5,6", "majorVersion": 1, "subVersion": 0}},
           "tables": [
               {"id": "m1", "project": "p", "device": {"tags": [tag, sys_tag]}, "devices": [
                   {"id": "d1", "device": {"settings": {"deviceAddress": "0a0b0c0d0e0f"}}},
                   {"id": "d2", "device": {"settings": {"deviceAddress": " 10,0,0,0,0,10 "}, "tags": [uitd_tag]}},
                   {"id": "d3", "device": {"settings": {"deviceAddress": "0A0B0C0D0E0F"}}},
                   {"id": "d4", "device": {"settings": {"deviceAddress": "zz"}}}]},
               {"id": "m2", "devices": [{"id": "d1", "device": {"settings": {"deviceAddress": "000000000001"}}}]},
               {"id": "m3", "devices": []}]}
    write("instance_config", "seed-tables", json.dumps(doc, ensure_ascii=False))
    write("instance_config", "seed-empty", "{}")
    # A tag rounding to -2147483648 places, with a delta condition: the mapping must still finish.
    bad = dict(uitd_tag, fixed=-2147483648)
    doc = {"device": {"settings": {"address": "000000000001"}},
           "tables": [{"id": "m", "device": {"tags": [bad]},
                       "devices": [{"id": "d", "device": {"settings": {"deviceAddress": "000000000002"}}}]}]}
    write("instance_config", "regression-fixed-int-min", json.dumps(doc, ensure_ascii=False))


COMMANDS = [
    ("读建筑消防设施系统状态", '{"systems":[{"systemType":1,"systemAddress":2}]}'),
    ("读建筑消防设施系统部件状态", '{"components":[{"systemType":1,"systemAddress":2,"componentAddress":"0a0b0c0d"}]}'),
    ("读建筑消防设施部件模拟量值", '{"components":[{"systemType":1,"systemAddress":2,"componentAddress":" 0a0B0c0D "}]}'),
    ("读建筑消防设施操作信息记录", '{"systemType":1,"systemAddress":2,"entries":10,"startTime":"2024-01-02 03:04:05"}'),
    ("读建筑消防设施软件版本", '{"systemType":1,"systemAddress":2}'),
    ("读建筑消防设施系统配置情况", '{"systems":[{"systemType":257,"systemAddress":-1}],"other":"x"}'),
    ("读建筑消防设施部件配置情况", '{"components":[{"systemType":1,"systemAddress":2,"componentAddress":"FFFFFFFF"}]}'),
    ("读建筑消防设施系统时间", '{"systemType":1,"systemAddress":2}'),
    ("读用户信息传输装置运行状态", "null"),
    ("读用户信息传输装置操作信息记录", '{"entries":102,"startTime":"2024-12-31 9:08:07.125"}'),
    ("读用户信息传输装置软件版本", '"anything"'),
    ("读用户信息传输装置配置情况", "[1,2]"),
    ("读用户信息传输装置系统时间", "null"),
    ("初始化用户信息传输装置", '{"x":1}'),
    ("同步用户信息传输装置时间", "null"),
    ("查岗命令", '{"timeout":10}'),
    ("查岗命令", '{"timeout":1.0}'),
    ("不存在的命令", "null"),
]


def commands():
    for i, (name, params) in enumerate(COMMANDS):
        write("command", f"seed-{i:02d}", b"\x01" + name.encode() + b"\n" + params.encode())
    write("command", "seed-version-2", b"\x02" + COMMANDS[8][0].encode() + b"\nnull")


def runtime_config():
    write("runtime_config", "seed-durations", "1m30s")
    write("runtime_config", "seed-duration-fraction", "-1.5h3µs")
    write("runtime_config", "seed-duration-bare", "300")
    write("runtime_config", "seed-file", "\n".join([
        "server:", "  port: 26875",
        "driverGrpc:", "  host: 127.0.0.1", "  port: 9224", "  waitTime: 5s", "  timeout: 1m",
        "  health:", "    retry: 3",
        "mq:", "  type: mqtt", "  timeout: 3s", "  mqtt:", "    host: [127.0.0.1, 127.0.0.2]",
        "log:", "  level: 5", "  format: json",
        "pprof:", "  enable: true", ""]))
    write("runtime_config", "seed-bad-duration", "driverGrpc:\n  waitTime: x\n")
    write("runtime_config", "seed-bad-yaml", "a: [1, 2\n")


def manager_json():
    inst = {"id": "i", "debug": True, "groupId": "g",
            "tables": [{"id": "t1", "devices": [{"id": "a"}, {"id": "b"}]}, {"id": "t2", "devices": [{"id": "a"}]},
                       {"id": "t1", "devices": [{"id": "a"}]}]}
    write("manager_json", "seed-instance", b"\0" + json.dumps(inst).encode())
    write("manager_json", "seed-headers", b"\1" + b'{"Content-Type":["application/json"],"X":["1","2"]}')
    cmd = {"table": "t", "id": "d", "serialNo": "1",
           "command": json.dumps({"name": "查岗命令", "params": {"查岗命令": {"timeout": 10}}}, ensure_ascii=False)}
    write("manager_json", "seed-run", b"\2" + json.dumps(cmd, ensure_ascii=False).encode())
    write("manager_json", "seed-batch", b"\3" + b'{"table":"t","ids":["a","b"],"serialNo":"2","command":"{}"}')
    write("manager_json", "seed-value", b"\4" + b'{"a":[1,2.5,-3e300,"x",null,true],"b":{"c":""}}')
    write("manager_json", "seed-date-time", b"\5" + b'"2024-03-05T08:09:10.123456+08:00"')
    write("manager_json", "seed-date-time-1900", b"\5" + b'"1900-06-01T12:00:30.5Z"')
    # A date-time beyond 2262: read exactly, or refused, never wrapped.
    write("manager_json", "regression-date-time-2300", b"\5" + b'"2300-01-01T00:00:00Z"')


def mqtt_reader():
    # Byte 0 = number of read sizes at the end (mod 16); then what a broker sends the MQTT transport.
    connack, puback, pingresp = bytes([0x20, 2, 0, 0]), bytes([0x40, 2, 0x12, 0x34]), bytes([0xD0, 0])
    write("mqtt_reader", "seed-session", b"\0" + connack + puback * 3 + pingresp + bytes([0x40, 2, 0xFF, 0xFF]))
    write("mqtt_reader", "seed-byte-by-byte", b"\4" + connack + puback + pingresp + bytes([1, 1, 1, 1]))
    write("mqtt_reader", "seed-odd-reads", b"\3" + (puback + pingresp) * 20 + bytes([3, 5, 0]))
    write("mqtt_reader", "seed-refused", b"\0" + bytes([0x20, 2, 1, 5]))
    write("mqtt_reader", "seed-long-length", b"\0" + bytes([0x40, 0x82, 0x00, 0x00, 0x01]))
    write("mqtt_reader", "seed-bad-length", b"\0" + bytes([0x40, 0xFF, 0xFF, 0xFF, 0xFF]))
    write("mqtt_reader", "seed-wrong-size", b"\0" + connack + bytes([0x20, 3, 0, 0, 0]))
    write("mqtt_reader", "seed-unknown-type", b"\0" + puback + bytes([0x90, 3, 0, 1, 0]))


def inspect_request():
    # Lines: method, path, then each value of the query parameter minutes.
    write("inspect_request", "seed-capture", "POST\n/devices/10000000000a/capture")
    write("inspect_request", "seed-capture-minutes", "POST\n/devices/10000000000A/capture\n60")
    write("inspect_request", "seed-frames", "GET\n/devices/ABCDEF012345/frames")
    write("inspect_request", "seed-head", "HEAD\n/devices/abcdef012345/frames")
    write("inspect_request", "seed-minutes-twice", "POST\n/devices/10000000000a/capture\n5\n6")
    write("inspect_request", "seed-minutes-out-of-range", "POST\n/devices/10000000000a/capture\n61")
    write("inspect_request", "seed-minutes-huge", "POST\n/devices/10000000000a/capture\n99999999999999999999")
    write("inspect_request", "seed-minutes-fraction", "POST\n/devices/10000000000a/capture\n1.5")
    write("inspect_request", "seed-bad-address", "GET\n/devices/10000000000g/frames")
    write("inspect_request", "seed-short-address", "GET\n/devices/1/frames")
    write("inspect_request", "seed-wrong-method", "GET\n/devices/10000000000a/capture")
    write("inspect_request", "seed-other-path", "GET\n/devices/10000000000a/frames/more")

if __name__ == "__main__":
    clean()
    splitter()
    answer()
    data_units()
    instance_config()
    commands()
    runtime_config()
    manager_json()
    mqtt_reader()
    inspect_request()
