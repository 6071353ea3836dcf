"""The binding against a real virede-sim child process on a loopback UDP
port: clock, cards and the transaction log, doors, downloads, and several
controllers driven from several threads at once."""

import datetime as dt
import json
import re
import threading
import unittest

import support

virede = None


def setUpModule():
    global virede
    support.require_simulator()
    import virede as module
    virede = module


class SimulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = support.SimProcess("--controllers", "2", "--doors", "4")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.c = virede.Controller.udp("127.0.0.1", self.sim.port, timeout_ms=1000)
        self.addCleanup(self.c.close)
        self.c.connect()
        list(self.c.transactions())  # start from an empty log

    def swipe(self, card, door=1, controller=1):
        line = self.sim.command("swipe %d %d %d" % (card, door, controller))
        self.assertTrue(line and line.startswith("ok swipe"), line)
        return line

    def status(self, address=1):
        state = json.loads(self.sim.command("status"))
        return next(c for c in state["controllers"] if c["address"] == address)

    def test_clock(self):
        self.assertIsNone(self.c.send_pc_time())
        got = self.c.get_controller_date_time()
        self.assertLess(abs((got - dt.datetime.now()).total_seconds()), 5)
        self.assertIsNone(self.c.send_set_summer_time(dt.datetime(2025, 3, 30, 2), dt.datetime(2025, 3, 30, 3)))
        self.assertIsNone(self.c.send_set_winter_time(dt.datetime(2025, 10, 26, 3), dt.datetime(2025, 10, 26, 2)))

    def test_cards_and_the_log(self):
        self.assertIsNone(self.c.add_unsorted_card_a(1234, 0, 0))
        self.assertIsNone(self.c.add_sorted_card_a(1, "5678", 0, 0, dt.date(2000, 1, 1), dt.date(2063, 12, 31)))
        granted = self.swipe(1234, door=1)
        sorted_granted = self.swipe(5678, door=2)
        denied = self.swipe(999, door=3)
        self.assertIn("granted", granted)
        self.assertIn("granted", sorted_granted)
        self.assertIn("denied", denied)
        tags = [int(re.search(r"tag=(\d+)", line).group(1)) for line in (granted, sorted_granted, denied)]

        records = list(self.c.transactions())
        self.assertEqual([int.from_bytes(t.raw[0:4], "big") for t in records], [1234, 5678, 999])
        self.assertEqual([t.raw[4] for t in records], [1, 2, 3])
        self.assertEqual([t.ack_tag for t in records], tags)
        self.assertTrue(all(t.ack_flag for t in records))
        # Drained and acknowledged: the controller keeps nothing back.
        self.assertIsNone(self.c.read_transaction())
        self.assertEqual(self.status()["log"]["count"], 0)

    def test_doors(self):
        self.c.force_open_door_now(1)
        self.assertEqual(self.c.get_door_status(1), virede.DOOR_FORCED)
        self.c.resume_door_normal_now(1)
        self.assertEqual(self.c.get_door_status(1), virede.DOOR_CLOSED)
        self.c.open_door_now(2, 1, 2)
        self.assertEqual(self.c.get_door_status(2), virede.DOOR_OPEN)
        self.sim.command("alarm 3")
        self.assertEqual(self.c.get_door_status(3), virede.DOOR_ALARM)
        self.c.resume_door_normal_now(3)
        self.assertIsNone(self.c.set_door_open_time(1, 5, 0))
        self.assertIsNone(self.c.set_door_open_mode(1, 1))
        # A door that the controller does not have: refused, no state.
        with self.assertRaises(virede.Refused):
            self.c.get_door_status(9)
        self.assertIsNone(self.c.raw.get_door_status(9))
        # Door 0 is refused by the controller, which the library counts as
        # accepted (any acknowledgement); the binding reads the status.
        with self.assertRaises(virede.Refused):
            self.c.open_door_now(0, 0, 0)
        self.assertTrue(self.c.raw.open_door_now(0, 0, 0))

    def test_downloads(self):
        self.c.send_time_zone(3, ["08:00-09:00", (1020, 1079)])
        self.c.send_time_table(1, bytes(range(11)))
        self.c.send_holiday(24, 12, 25, 0)
        self.c.send_pin_disable_time_table(bytes(16))
        self.c.send_auto_open_door_time_table(bytes(range(16)))
        self.c.send_anti_pass_back(1, 2, 3)
        self.c.send_group(2, 0x8001, bytes(range(16)))
        self.c.set_allow_any_card(False)
        self.c.send_set_lcd_text("Welcome")
        info = self.c.get_controller_info()
        self.assertEqual(len(info), 7)
        self.assertTrue(all(isinstance(v, int) for v in info))

    def test_many_controllers_on_many_threads(self):
        # Each thread has a controller of its own, on address 1 or 2, and
        # finds in its log exactly the cards swiped at its address.
        cards = {1: [1000 + k for k in range(10)], 2: [2000 + k for k in range(10)]}
        for address, numbers in cards.items():
            for n in numbers:
                self.swipe(n, door=1, controller=address)
        results, errors = {}, []

        def drain(address):
            try:
                with virede.Controller.udp("127.0.0.1", self.sim.port, controller_id=address) as c:
                    got = []
                    for t in c.transactions():
                        got.append(int.from_bytes(t.raw[0:4], "big"))
                        # Interleave other exchanges with the other thread's.
                        c.get_door_status(1)
                    results[address] = got
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=drain, args=(a,)) for a in cards]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(errors, [])
        self.assertEqual(results, cards)


class SimulatorFailureTest(unittest.TestCase):
    def test_refused_commands_raise_refused(self):
        sim = support.SimProcess("--refuse", "0x01", "--refuse", "0x0A")
        self.addCleanup(sim.stop)
        with virede.Controller.udp("127.0.0.1", sim.port, timeout_ms=500) as c:
            with self.assertRaises(virede.Refused):
                c.send_pc_time()
            with self.assertRaises(virede.Refused):
                c.force_open_door_now(1)
            self.assertEqual(c.raw.send_pc_time(), 0)

    def test_an_offline_controller_is_no_empty_log(self):
        # Address 9 has no controller: silence, which is not "the log is empty".
        sim = support.SimProcess()
        self.addCleanup(sim.stop)
        with virede.Controller.udp("127.0.0.1", sim.port, timeout_ms=200, controller_id=9) as c:
            with self.assertRaises(virede.NoReply):
                list(c.transactions())
            self.assertEqual(list(c.raw.transactions()), [])
        with virede.Controller.udp("127.0.0.1", sim.port, timeout_ms=200) as c:
            self.assertEqual(list(c.transactions()), [])

    def test_lost_acknowledgements_give_each_record_once(self):
        # Half of the frames that reach the simulator are lost, the
        # acknowledgements among them: records come again, and are yielded
        # once each.  Bounded: a drain is tried a fixed number of times.
        sim = support.SimProcess("--drop", "0.5", "--seed", "7")
        self.addCleanup(sim.stop)
        for card in range(1, 11):
            self.assertTrue(sim.command("swipe %d" % card).startswith("ok swipe"))
        got = []
        with virede.Controller.udp("127.0.0.1", sim.port, timeout_ms=100) as c:
            for _ in range(200):
                try:
                    got.extend(int.from_bytes(t.raw[0:4], "big") for t in c.transactions())
                    break
                except virede.NoReply:
                    continue
        self.assertEqual(got, list(range(1, 11)))


if __name__ == "__main__":
    unittest.main()
