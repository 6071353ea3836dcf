"""The binding against a scripted UDP peer: the exact frames that its calls
put on the wire, the Python values made of the replies, and the argument
checks that refuse a call before anything is sent."""

import datetime as dt
import errno
import os
import socket
import unittest

import support
from support import ack, frame, hexbytes

virede = None


def setUpModule():
    global virede
    support.require_library()
    import virede as module
    virede = module


def records_reply(records):
    """A peer reply function serving `records` to transaction requests (an
    acknowledgement once they are gone) and answering nothing else."""
    pending = list(records)

    def reply(request):
        if request[2] == 0x22:
            if pending:
                return frame(1, 0x22, b"\x00" + pending.pop(0))
            return ack(0x22)
        return None

    return reply


class PeerCase(unittest.TestCase):
    def setUp(self):
        self.peer = support.UdpPeer()
        self.c = virede.Controller.udp("127.0.0.1", self.peer.port, timeout_ms=300)
        self.addCleanup(self.peer.close)
        self.addCleanup(self.c.close)
        self.c.connect()


class FrameTest(PeerCase):
    """Frames and the library's own results (through Controller.raw)."""

    def assertSent(self, *frames):
        self.assertEqual([f.hex(" ") for f in self.peer.wait_for(len(frames))],
                         [f.hex(" ") for f in frames])

    def test_card_frames(self):
        sorted_a = hexbytes("33 01 24 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 29")
        cases = [
            # A form without dates: the default period 2000-01-01 .. 2063-12-31.
            (lambda c: c.add_unsorted_card_a(305419896, 0x04030201, 258),
             hexbytes("33 01 25 11 00 12 34 56 78 04 03 02 01 01 02 00 01 01 3F 0C 1F F7")),
            (lambda c: c.add_sorted_card_a(5, 305419896, 0x04030201, 300,
                                           dt.date(2024, 3, 15), dt.date(2025, 12, 31)), sorted_a),
            # The card number as the texts that the library converts.
            (lambda c: c.add_sorted_card_a(5, "0x12345678", 0x04030201, 300,
                                           dt.date(2024, 3, 15), dt.date(2025, 12, 31)), sorted_a),
            (lambda c: c.add_sorted_card_a(5, "  $12345678", 0x04030201, 300,
                                           dt.datetime(2024, 3, 15, 23, 59), dt.date(2025, 12, 31)),
             sorted_a),
            # alt_code: command 0x34, the same payload.
            (lambda c: c.add_sorted_card_a(5, 305419896, 0x04030201, 300, dt.date(2024, 3, 15),
                                           dt.date(2025, 12, 31), alt_code=True),
             sorted_a[:2] + b"\x34" + sorted_a[3:-1] + bytes([(sorted_a[-1] + 0x10) & 0xFF])),
            # Only one date given: the other keeps its default.
            (lambda c: c.add_unsorted_card_a(1, 0, 0, end=dt.date(2030, 6, 30)),
             frame(1, 0x25, hexbytes("00 00000001 00000000 0000 000101 1E061E"))),
            # B form: record bytes 19 down to 4.
            (lambda c: c.add_sorted_card_b(0x0102, bytes(range(20))),
             frame(1, 0x31, b"\x01\x02" + bytes(range(19, 3, -1)))),
            (lambda c: c.add_unsorted_card_b("4294967295", bytes(range(20))),
             frame(1, 0x32, b"\x00\xff\xff\xff\xff" + bytes(range(19, 3, -1)))),
        ]
        for call, expected in cases:
            with self.subTest(expected=expected.hex(" ")):
                self.peer.clear()
                self.peer.script(ack(expected[2], status=1))  # any 7-byte reply counts
                self.assertEqual(call(self.c.raw), 1)
                self.assertSent(expected)

    def test_table_and_door_frames(self):
        cases = [
            (lambda c: c.send_time_table(2, bytes(range(1, 12))),
             hexbytes("33 01 0D 0C 02 01 02 03 04 05 06 07 08 09 0A 0B 91"), 1),
            (lambda c: c.send_pin_disable_time_table(bytes(range(16))),
             hexbytes("33 01 15 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D1"), 1),
            (lambda c: c.send_auto_open_door_time_table(bytes(range(16))),
             hexbytes("33 01 14 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D0"), True),
            (lambda c: c.send_auto_force_close_door_time_table(bytearray(16)),
             frame(1, 0x14, bytes(16)), True),
            (lambda c: c.send_holiday(1, 2, 3, 4), hexbytes("33 01 10 04 01 02 03 04 52"), 1),
            (lambda c: c.send_anti_pass_back(258, 3, 4), hexbytes("33 01 30 04 01 02 03 04 72"), 1),
            (lambda c: c.set_allow_any_card(True), hexbytes("33 01 41 05 01 00 00 00 01 7C"), True),
            (lambda c: c.set_door_open_time(1, 5, 10), frame(1, 0x04, b"\x01\x0a\x05"), 1),
            (lambda c: c.set_door_open_mode(1, 2), frame(1, 0x47, b"\x01\x02\x00"), True),
            (lambda c: c.open_door_now(2, 7, 9), frame(1, 0x09, b"\x04\x07\x09"), True),
            (lambda c: c.force_close_door_now(1), hexbytes("33 01 0B 01 01 41"), True),
            (lambda c: c.reset_controller(), hexbytes("33 01 02 00 36"), 1),
            (lambda c: c.begin_set_device_id(), hexbytes("33 01 37 00 6B"), True),
            (lambda c: c.send_set_lcd_text("HELLO"), frame(1, 0x38, b"\x00HELLO" + b" " * 11), 1),
        ]
        for call, expected, result in cases:
            with self.subTest(expected=expected.hex(" ")):
                self.peer.clear()
                self.peer.script(ack(expected[2]))
                got = call(self.c.raw)
                self.assertEqual(got, result)
                self.assertIs(type(got), type(result))
                self.assertSent(expected)

    def test_group_goes_in_two_halves(self):
        self.peer.script(ack(0x0F), ack(0x0F))
        self.assertIsNone(self.c.send_group(2, 0x8001, bytes(range(16))))
        self.assertSent(hexbytes("33 01 0F 0B 01 02 80 08 09 0A 0B 0C 0D 0E 0F 2D"),
                        hexbytes("33 01 0F 0B 00 02 01 00 01 02 03 04 05 06 07 6D"))

    def test_time_zone_from_texts_and_minutes(self):
        zero = bytes(12)
        chunk1 = hexbytes("FF F8") + bytes(10)
        for ranges in (["08:00-09:00"], [(480, 540)], [" 8:00 - 9:00 ", (500, 510)]):
            with self.subTest(ranges=ranges):
                self.peer.clear()
                self.peer.script(ack(0x0E), ack(0x0E), ack(0x0E))
                self.assertIsNone(self.c.send_time_zone(3, ranges))
                self.assertSent(frame(1, 0x0E, b"\x03\x00" + zero),
                                frame(1, 0x0E, b"\x03\x01" + chunk1),
                                frame(1, 0x0E, b"\x03\x02" + zero))

    def test_time_zone_stops_at_the_first_refused_chunk(self):
        self.peer.script(ack(0x0E, status=1))
        with self.assertRaises(virede.Refused):
            self.c.send_time_zone(3, [])
        self.assertEqual(len(self.peer.wait_for(2, timeout=0.5)), 1)

    def test_summer_and_winter_time(self):
        self.peer.script(ack(0x39))
        self.assertIsNone(self.c.send_set_summer_time(dt.datetime(2024, 3, 31, 2, 0),
                                                      dt.datetime(2024, 3, 31, 3, 0)))
        self.assertSent(hexbytes("33 01 39 0C 01 18 03 1F 02 00 E8 03 1F 07 03 00 CA"))
        self.peer.clear()
        self.peer.script(ack(0x39, status=1))
        self.assertEqual(self.c.raw.send_set_winter_time(dt.datetime(2024, 10, 27, 3, 0),
                                                         dt.datetime(2024, 10, 27, 2, 0)), 0)
        self.assertSent(hexbytes("33 01 39 0C 00 18 0A 1B 03 00 E8 0A 1B 07 02 00 CF"))

    def test_controller_id_and_device_texts(self):
        self.c.controller_id = 7
        self.peer.script(ack(0x37, address=7))
        self.assertIsNone(self.c.begin_set_device_id())
        self.assertSent(frame(7, 0x37))

    def test_direct_send_and_receive(self):
        self.peer.script(b"\x01\x02\x03")
        self.c.direct_send(b"\xAA\x00\xBB")
        self.assertSent(b"\xAA\x00\xBB")
        self.assertEqual(self.c.direct_receive(), b"\x01\x02\x03")
        self.assertEqual(self.c.direct_receive(), b"")

    def test_trace_handler_sees_both_directions(self):
        seen = []
        self.c.set_trace_handler(lambda d, data: seen.append((d, data)))
        self.peer.script(ack(0x02))
        self.c.reset_controller()
        self.assertEqual(seen, [(virede.TRACE_SENT, hexbytes("33 01 02 00 36")),
                                (virede.TRACE_RECEIVED, ack(0x02))])
        self.c.set_trace_handler(None)
        self.peer.script(ack(0x02))
        self.c.reset_controller()
        self.assertEqual(len(seen), 2)


class ReplyTest(PeerCase):
    def test_results_by_rule(self):
        # (call, reply, result)
        cases = [
            (lambda c: c.send_pc_time(), ack(0x01), 1),
            (lambda c: c.send_pc_time(), ack(0x01, status=1), 0),
            (lambda c: c.send_pc_time(), None, -1),
            (lambda c: c.set_door_open_mode(1, 0), ack(0x47, status=1), False),
            (lambda c: c.force_open_door_now(1), ack(0x0A, status=1), True),
            (lambda c: c.force_open_door_now(1), None, False),
            (lambda c: c.set_allow_any_card(False), None, False),
            (lambda c: c.end_set_device_id(), ack(0x37), False),  # echoes another code
            (lambda c: c.send_set_lcd_text(""), None, -1),
            (lambda c: c.add_sorted_card_b(1, bytes(20)), frame(1, 0x31, b"\x00\x00\x00"), 0),
            (lambda c: c.add_sorted_card_b(1, bytes(20)), None, -1),
        ]
        for call, reply, result in cases:
            with self.subTest(reply=reply and reply.hex(" "), result=result):
                self.peer.script(reply)
                got = call(self.c.raw)
                self.assertEqual(got, result)
                self.assertIs(type(got), type(result))

    def test_failures_raise(self):
        # (call, reply, exception or None for accepted)
        cases = [
            (lambda c: c.send_pc_time(), ack(0x01), None),
            (lambda c: c.send_pc_time(), ack(0x01, status=1), virede.Refused),
            (lambda c: c.send_pc_time(), None, virede.NoReply),
            (lambda c: c.set_door_open_mode(1, 0), ack(0x47, status=1), virede.Refused),
            (lambda c: c.set_door_open_mode(1, 0), None, virede.NoReply),
            # The library counts any acknowledgement as accepted here; the
            # binding reads its status byte.
            (lambda c: c.force_open_door_now(1), ack(0x0A, status=1), virede.Refused),
            (lambda c: c.force_open_door_now(1), ack(0x0A), None),
            (lambda c: c.open_door_now(1, 0, 0), ack(0x09, status=1), virede.Refused),
            (lambda c: c.add_unsorted_card_a(5, 0, 0), ack(0x25, status=1), virede.Refused),
            (lambda c: c.add_unsorted_card_a(5, 0, 0), ack(0x25), None),
            (lambda c: c.add_sorted_card_b(1, bytes(20)), frame(1, 0x31, b"\x00\x00\x00"), virede.Refused),
            (lambda c: c.add_sorted_card_b(1, bytes(20)), None, virede.NoReply),
            (lambda c: c.end_set_device_id(), ack(0x37), virede.Refused),  # echoes another code
            (lambda c: c.set_allow_any_card(False), None, virede.NoReply),
            (lambda c: c.send_set_lcd_text(""), None, virede.NoReply),
        ]
        for call, reply, error in cases:
            with self.subTest(reply=reply and reply.hex(" "), error=error):
                self.peer.script(reply)
                if error is None:
                    self.assertIsNone(call(self.c))
                    continue
                with self.assertRaises(error) as caught:
                    call(self.c)
                self.assertIsInstance(caught.exception, virede.Error)
                self.assertIn("udp 127.0.0.1:%d id=1" % self.peer.port, str(caught.exception))
                if error is virede.Refused:
                    self.assertEqual(caught.exception.reply, reply)

    def test_controller_date_time(self):
        clock = frame(1, 0x43, hexbytes("00 18 03 1F 0E 05 09"))
        self.peer.script(clock)
        self.assertEqual(self.c.get_controller_date_time(), dt.datetime(2024, 3, 31, 14, 5, 9))
        self.assertEqual(self.peer.wait_for(1), [hexbytes("33 01 43 00 77")])
        # No reply, or an acknowledgement instead of the clock: raw, the
        # fallback; otherwise the failure.
        for reply, error in ((None, virede.NoReply), (ack(0x43), virede.Refused)):
            self.peer.script(reply)
            self.assertEqual(self.c.raw.get_controller_date_time(), dt.datetime(2001, 1, 1))
            self.peer.script(reply)
            with self.assertRaises(error):
                self.c.get_controller_date_time()
        # A real clock at the fallback's own value is a value.
        self.peer.script(frame(1, 0x43, hexbytes("00 01 01 01 00 00 00")))
        self.assertEqual(self.c.get_controller_date_time(), dt.datetime(2001, 1, 1))
        # A clock reply that is no real date and time.
        for fields in ("00 18 00 1F 0E 05 09", "00 18 02 1E 0E 05 09", "00 18 03 1F 18 00 00"):
            with self.subTest(fields=fields):
                self.peer.script(frame(1, 0x43, hexbytes(fields)))
                with self.assertRaises(virede.ReplyError):
                    self.c.get_controller_date_time()

    def test_read_transaction_acknowledges_when_asked(self):
        record = bytes(range(10)) + b"\x01\x0b\x00\x07"
        self.peer.reply = records_reply([record])
        t = self.c.read_transaction()
        self.assertEqual(t.raw, record)
        self.assertTrue(t.ack_flag)
        self.assertEqual(t.ack_tag, 7)
        self.assertEqual(bytes(t), record)
        self.assertEqual(self.peer.wait_for(2),
                         [hexbytes("33 01 22 00 56"), hexbytes("33 01 FF 03 22 00 07 5F")])
        self.assertIsNone(self.c.read_transaction())  # a 7-byte reply: no record

    def test_transactions_drains_the_log(self):
        records = [bytes([k] * 10) + bytes([k % 2, 0, 0, k]) for k in range(1, 6)]
        self.peer.reply = records_reply(records)
        self.assertEqual([t.raw for t in self.c.transactions()], records)
        # Three of them asked for an acknowledgement; each got exactly one.
        acks = [f for f in self.peer.wait_for(5 + 1 + 3) if f[2] == 0xFF]
        self.assertEqual([f[6] for f in acks], [1, 3, 5])

    def test_transactions_drops_a_record_delivered_again(self):
        # The controller delivers a record again when its acknowledgement
        # was lost: same tag, same bytes.  It is yielded once, in this
        # drain and in a later one.
        first = bytes([1] * 10) + b"\x01\x00\x00\x01"
        second = bytes([2] * 10) + b"\x01\x00\x00\x02"
        self.peer.reply = records_reply([first, first, second, first])
        self.assertEqual([t.raw for t in self.c.transactions()], [first, second])
        self.peer.reply = records_reply([second])
        self.assertEqual(list(self.c.transactions()), [])
        # The raw view yields every delivery.
        self.peer.reply = records_reply([first, first])
        self.assertEqual([t.raw for t in self.c.raw.transactions()], [first, first])

    def test_transactions_gives_up_on_a_record_damaged_every_time(self):
        damaged = frame(1, 0x22, b"\x00" + bytes(14))
        damaged = damaged[:-1] + bytes([(damaged[-1] + 1) & 0xFF])
        self.peer.reply = lambda request: damaged if request[2] == 0x22 else None
        with self.assertRaises(virede.ReplyError):
            list(self.c.transactions())
        self.assertEqual(len([f for f in self.peer.wait_for(3) if f[2] == 0x22]), 3)

    def test_door_status(self):
        for state, expected in ((0, virede.DOOR_CLOSED), (5, virede.DOOR_OPEN), (1, virede.DOOR_ALARM),
                                (4, virede.DOOR_FORCED)):
            with self.subTest(state=state):
                self.peer.script(frame(1, 0x20, bytes([0, 2, state])))
                self.assertEqual(self.c.get_door_status(2), expected)
        # A reply for another door, and silence: no status.
        for reply, error in ((frame(1, 0x20, b"\x00\x03\x05"), virede.Refused), (None, virede.NoReply)):
            self.peer.script(reply)
            self.assertIsNone(self.c.raw.get_door_status(2))
            self.peer.script(reply)
            with self.assertRaises(error):
                self.c.get_door_status(2)

    def test_controller_info(self):
        self.peer.script(frame(1, 0x42, b"\x00" + bytes(range(1, 15))))
        self.assertEqual(self.c.get_controller_info(),
                         (0x0304, 0x0102, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x0D0E))
        self.peer.script(ack(0x42))
        self.assertIsNone(self.c.raw.get_controller_info())
        self.peer.script(ack(0x42))
        with self.assertRaises(virede.Refused):
            self.c.get_controller_info()


class SilenceTest(unittest.TestCase):
    """A destination where nothing answers: every operation raises NoReply,
    and the raw view gives each one's value for a missing reply."""

    def test_no_reply_raises(self):
        quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        quiet.bind(("127.0.0.1", 0))
        self.addCleanup(quiet.close)
        with virede.Controller.udp("127.0.0.1", quiet.getsockname()[1], timeout_ms=100) as c:
            calls = [
                lambda: c.send_pc_time(), lambda: c.read_transaction(), lambda: list(c.transactions()),
                lambda: c.get_door_status(1), lambda: c.get_controller_info(),
                lambda: c.open_door_now(1, 0, 0), lambda: c.get_controller_date_time(),
                lambda: c.add_sorted_card_a(1, 5, 0, 0), lambda: c.send_group(1, 0, bytes(16)),
            ]
            for k, call in enumerate(calls):
                with self.subTest(call=k):
                    with self.assertRaises(virede.NoReply) as caught:
                        call()
                    self.assertIn("within 100 ms", str(caught.exception))

    def test_no_reply_values(self):
        quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        quiet.bind(("127.0.0.1", 0))
        self.addCleanup(quiet.close)
        with virede.Controller.udp("127.0.0.1", quiet.getsockname()[1], timeout_ms=100) as c:
            c = c.raw
            self.assertEqual(c.send_pc_time(), -1)
            self.assertIsNone(c.read_transaction())
            self.assertEqual(list(c.transactions()), [])
            self.assertIsNone(c.get_door_status(1))
            self.assertIsNone(c.get_controller_info())
            self.assertFalse(c.open_door_now(1, 0, 0))
            self.assertEqual(c.get_controller_date_time(), dt.datetime(2001, 1, 1))


class ArgumentTest(PeerCase):
    """A bad argument raises before anything is sent."""

    BAD = [
        (TypeError, lambda c: c.open_door_now("1", 0, 0)),
        (TypeError, lambda c: c.open_door_now(1.0, 0, 0)),
        (TypeError, lambda c: c.open_door_now(True, 0, 0)),
        (ValueError, lambda c: c.open_door_now(256, 0, 0)),
        (ValueError, lambda c: c.open_door_now(1, -1, 0)),
        (ValueError, lambda c: c.get_door_status(300)),
        (ValueError, lambda c: c.force_open_door_now(-1)),
        (ValueError, lambda c: c.set_door_open_time(1, 2, 256)),
        (ValueError, lambda c: c.send_time_table(1, bytes(10))),
        (ValueError, lambda c: c.send_time_table(1, bytes(12))),
        (TypeError, lambda c: c.send_time_table(1, "x" * 11)),
        (ValueError, lambda c: c.send_time_table(256, bytes(11))),
        (ValueError, lambda c: c.send_pin_disable_time_table(bytes(15))),
        (ValueError, lambda c: c.send_auto_open_door_time_table(bytes(15))),
        (TypeError, lambda c: c.send_auto_force_close_door_time_table([0] * 16)),
        (ValueError, lambda c: c.send_group(256, 0, bytes(16))),
        (ValueError, lambda c: c.send_group(1, 0x10000, bytes(16))),
        (ValueError, lambda c: c.send_group(1, 0, bytes(8))),
        (ValueError, lambda c: c.send_holiday(1, 2, 3, 256)),
        (ValueError, lambda c: c.send_anti_pass_back(65536, 0, 0)),
        (ValueError, lambda c: c.add_sorted_card_b(0, bytes(19))),
        (ValueError, lambda c: c.add_sorted_card_b(65536, bytes(20))),
        (ValueError, lambda c: c.add_unsorted_card_b("12x", bytes(20))),
        (ValueError, lambda c: c.add_sorted_card_a(0, "12x", 0, 0)),
        (ValueError, lambda c: c.add_sorted_card_a(0, "", 0, 0)),
        (ValueError, lambda c: c.add_sorted_card_a(0, "12 ", 0, 0)),
        (ValueError, lambda c: c.add_sorted_card_a(0, "4294967296", 0, 0)),
        (ValueError, lambda c: c.add_sorted_card_a(0, "-1", 0, 0)),
        (ValueError, lambda c: c.add_sorted_card_a(0, -1, 0, 0)),
        (ValueError, lambda c: c.add_sorted_card_a(0, 2**32, 0, 0)),
        (TypeError, lambda c: c.add_sorted_card_a(0, 1.5, 0, 0)),
        (TypeError, lambda c: c.add_sorted_card_a(0, None, 0, 0)),
        (ValueError, lambda c: c.add_unsorted_card_a(1, 2**32, 0)),
        (ValueError, lambda c: c.add_unsorted_card_a(1, 0, 65536)),
        (ValueError, lambda c: c.add_unsorted_card_a(1, 0, 0, start=dt.date(1999, 12, 31))),
        (ValueError, lambda c: c.add_unsorted_card_a(1, 0, 0, end=dt.date(2100, 1, 1))),
        (TypeError, lambda c: c.add_unsorted_card_a(1, 0, 0, start="240315")),
        (TypeError, lambda c: c.add_sorted_card_a(0, 1, 0, 0, alt_code="yes")),
        (TypeError, lambda c: c.send_time_zone(1, "08:00-09:00")),
        (ValueError, lambda c: c.send_time_zone(1, ["25:00-26:00"])),
        (ValueError, lambda c: c.send_time_zone(1, ["08:60-09:00"])),
        (ValueError, lambda c: c.send_time_zone(1, ["8-9"])),
        (ValueError, lambda c: c.send_time_zone(1, [(0, 1440)])),
        (ValueError, lambda c: c.send_time_zone(1, [(-1, 10)])),
        (TypeError, lambda c: c.send_time_zone(1, [(0,)])),
        (TypeError, lambda c: c.send_time_zone(1, [(0, 10), 5])),
        (ValueError, lambda c: c.send_time_zone(256, [])),
        (TypeError, lambda c: c.send_set_summer_time(dt.date(2024, 3, 31), dt.datetime(2024, 3, 31))),
        (TypeError, lambda c: c.send_set_winter_time(dt.datetime(2024, 3, 31), 45000.0)),
        (ValueError, lambda c: c.send_set_lcd_text("x" * 17)),
        (ValueError, lambda c: c.send_set_lcd_text("\u20ac")),
        (ValueError, lambda c: c.send_set_lcd_text("a\0b")),
        (TypeError, lambda c: c.send_set_lcd_text(5)),
        (ValueError, lambda c: c.send_set_device_id(0, 0, "123456789")),
        (ValueError, lambda c: c.send_set_controller_id(256, "ABC")),
        (TypeError, lambda c: c.set_allow_any_card("yes")),
        (ValueError, lambda c: c.direct_send(b"")),
        (TypeError, lambda c: c.direct_send("abc")),
    ]

    def test_bad_arguments_send_nothing(self):
        markers = []
        for k, (error, call) in enumerate(self.BAD):
            with self.subTest(case=k):
                with self.assertRaises(error):
                    call(self.c)
            # A raw marker after each case: anything a bad call sent would
            # show up before it.
            marker = b"\xEE" + k.to_bytes(2, "big")
            self.c.direct_send(marker)
            markers.append(marker)
        self.assertEqual(self.peer.wait_for(len(markers)), markers)

    def test_bad_settings_change_nothing(self):
        cases = [
            (ValueError, "controller_id", 256),
            (ValueError, "host_port", 65536),
            (ValueError, "connect_method", 3),
            (TypeError, "host", 127),
            (ValueError, "read_timeout", 2**31),
            (TypeError, "com", 1.5),
        ]
        before = {name: getattr(self.c, name) for _, name, _ in cases}
        for error, name, value in cases:
            with self.subTest(name=name):
                with self.assertRaises(error):
                    setattr(self.c, name, value)
        self.assertEqual({name: getattr(self.c, name) for _, name, _ in cases}, before)


class LifetimeTest(unittest.TestCase):
    def test_defaults_and_settings(self):
        with_defaults = virede.Controller()
        self.addCleanup(with_defaults.close)
        self.assertEqual((with_defaults.connect_method, with_defaults.com, with_defaults.controller_id,
                          with_defaults.host, with_defaults.host_port, with_defaults.read_timeout,
                          with_defaults.retry_time, with_defaults.retry_sleep, with_defaults.version),
                         (virede.SERIAL, "COM1", 1, "127.0.0.1", 1001, virede.DEFAULT_TIMEOUT_MS, 5, 100,
                          "1.0"))
        # A bounded wait unless asked otherwise, in so many words.
        self.assertEqual(virede.DEFAULT_TIMEOUT_MS, 1000)
        self.assertEqual(virede.Controller.udp("127.0.0.1", 4000).read_timeout, 1000)
        with self.assertRaises(ValueError):
            virede.Controller.udp("127.0.0.1", 4000, timeout_ms=-2)
        s = virede.Controller.serial("/dev/ttyUSB7", controller_id=9, retries=2, retry_sleep_ms=30)
        self.addCleanup(s.close)
        self.assertEqual((s.connect_method, s.com, s.controller_id, s.retry_time, s.retry_sleep),
                         (virede.SERIAL, "/dev/ttyUSB7", 9, 2, 30))
        s.com = 3
        self.assertEqual(s.com, "COM3")
        u = virede.Controller.udp("localhost", 4000, timeout_ms=250, controller_id=4)
        self.addCleanup(u.close)
        self.assertEqual((u.connect_method, u.host, u.host_port, u.read_timeout, u.controller_id),
                         (virede.TCPIP, "localhost", 4000, 250, 4))
        # Each link keeps its own address.
        u.connect_method = virede.SERIAL
        self.assertEqual(u.controller_id, 1)
        long_host = "h" * 300
        u.host = long_host
        self.assertEqual(u.host, long_host)

    def test_closed_controller_refuses_calls(self):
        c = virede.Controller()
        c.close()
        c.close()
        self.assertTrue(c.closed)
        for call in (lambda: c.send_pc_time(), lambda: c.controller_id, lambda: c.read_transaction()):
            with self.assertRaises(virede.ControllerClosedError):
                call()

    def test_context_manager_connects_and_frees(self):
        peer = support.UdpPeer()
        self.addCleanup(peer.close)
        with virede.Controller.udp("127.0.0.1", peer.port, timeout_ms=300) as c:
            peer.script(ack(0x01))
            self.assertIsNone(c.send_pc_time())
        self.assertTrue(c.closed)

    def test_context_manager_raises_when_the_link_does_not_open(self):
        messages = []
        virede.set_message_box_handler(lambda text, caption, style: messages.append((text, caption)) or 1)
        self.addCleanup(virede.set_message_box_handler, None)
        c = virede.Controller.serial("/nonexistent/tty-for-virede-test")
        with self.assertRaises(virede.ConnectError) as caught:
            with c:
                self.fail("entered without a link")
        self.assertTrue(c.closed)
        self.assertIn(("Open COM Port Fail.", "ZEQ DLL Exception"), messages)
        # The port and the system's reason.
        self.assertIsInstance(caught.exception, virede.Error)
        self.assertIsInstance(caught.exception, OSError)
        self.assertEqual(caught.exception.errno, errno.ENOENT)
        self.assertIn("/nonexistent/tty-for-virede-test", str(caught.exception))
        self.assertIn(os.strerror(errno.ENOENT), str(caught.exception))
        # The raw view: False, and no exception.
        c = virede.Controller.serial("/nonexistent/tty-for-virede-test")
        self.addCleanup(c.close)
        self.assertFalse(c.raw.connect())


if __name__ == "__main__":
    unittest.main()
