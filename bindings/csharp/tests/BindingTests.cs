// Tests of the C# binding, run with mono: the exports through Virede.Native
// and the handle API through Virede.Controller, against a virede-sim child
// process (VIREDE_SIM) on a loopback UDP port and a scripted UDP peer.
// The library is found as "virede" (Virede.dll.config, LD_LIBRARY_PATH).
// Exit code 0 when every test passed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Text.RegularExpressions;
using System.Threading;
using Virede;

static class Check
{
    public static void That(bool condition, string what)
    {
        if (!condition) throw new Exception("failed: " + what);
    }

    public static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(string.Format("failed: {0}: expected {1}, got {2}", what, expected, actual));
    }

    public static void Bytes(byte[] expected, byte[] actual, string what)
    {
        if (actual == null || !expected.SequenceEqual(actual))
            throw new Exception(string.Format("failed: {0}: expected {1}, got {2}", what, Hex(expected),
                                              actual == null ? "null" : Hex(actual)));
    }

    public static void Throws<E>(Action action, string what) where E : Exception
    {
        try { action(); }
        catch (E) { return; }
        catch (Exception e) { throw new Exception(string.Format("failed: {0}: {1} instead of {2}", what, e.GetType().Name, typeof(E).Name)); }
        throw new Exception(string.Format("failed: {0}: no {1}", what, typeof(E).Name));
    }

    public static string Hex(byte[] b) { return BitConverter.ToString(b).Replace("-", " "); }

    public static byte[] FromHex(string text)
    {
        string[] parts = text.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
        return parts.Select(p => Convert.ToByte(p, 16)).ToArray();
    }
}

static class Frames
{
    public static byte[] Frame(byte address, byte code, params byte[] payload)
    {
        var f = new byte[payload.Length + 5];
        f[0] = 0x33; f[1] = address; f[2] = code; f[3] = (byte)payload.Length;
        Array.Copy(payload, 0, f, 4, payload.Length);
        int sum = 0;
        for (int i = 0; i < f.Length - 1; i++) sum += f[i];
        f[f.Length - 1] = (byte)sum;
        return f;
    }

    public static byte[] Ack(byte code, byte status = 0) { return Frame(1, code, code, status); }
}

// virede-sim as a child process, stopped through its standard input.
sealed class Sim : IDisposable
{
    readonly Process process;
    public readonly int Port;

    public Sim(params string[] args)
    {
        string path = Environment.GetEnvironmentVariable("VIREDE_SIM");
        var info = new ProcessStartInfo(path, "--udp 127.0.0.1:0 " + string.Join(" ", args))
        {
            UseShellExecute = false,
            RedirectStandardInput = true,
            RedirectStandardOutput = true,
        };
        process = Process.Start(info);
        string ready = ReadLine(5000);
        if (ready == null || !ready.StartsWith("virede-sim ready"))
            throw new Exception("virede-sim gave no ready line: " + ready);
        Port = int.Parse(Regex.Match(ready, @"udp=[^ ]*:(\d+)").Groups[1].Value);
    }

    string ReadLine(int timeoutMs)
    {
        var task = process.StandardOutput.ReadLineAsync();
        return task.Wait(timeoutMs) ? task.Result : null;
    }

    public string Command(string line)
    {
        process.StandardInput.WriteLine(line);
        process.StandardInput.Flush();
        return ReadLine(3000);
    }

    // The "frames": {"handled": N} counter of the status answer.
    public int FramesHandled()
    {
        return int.Parse(Regex.Match(Command("status"), "\"handled\": ?(\\d+)").Groups[1].Value);
    }

    // The bitmap of a time zone as the status answer shows it ("00 FF ...").
    public string ZoneBitmap(int zone)
    {
        var m = Regex.Match(Command("status"), "\"zone\": ?" + zone + ",[^}]*\"bitmap\": ?\"([^\"]*)\"");
        return m.Success ? m.Groups[1].Value.ToUpperInvariant() : "(no zone " + zone + ")";
    }

    public void Dispose()
    {
        if (process.HasExited) return;
        try { Command("quit"); } catch (Exception) { }
        if (!process.WaitForExit(5000)) process.Kill();
    }
}

// A controller stand-in on 127.0.0.1: records datagrams, answers scripted
// replies (null: silence), one per datagram.
sealed class Peer : IDisposable
{
    readonly UdpClient socket = new UdpClient(new IPEndPoint(IPAddress.Loopback, 0));
    readonly Queue<byte[]> script = new Queue<byte[]>();
    readonly List<byte[]> received = new List<byte[]>();
    readonly Thread thread;
    volatile bool stop;

    public int Port { get { return ((IPEndPoint)socket.Client.LocalEndPoint).Port; } }

    public Peer()
    {
        socket.Client.ReceiveTimeout = 50;
        thread = new Thread(Run) { IsBackground = true };
        thread.Start();
    }

    public void Script(params byte[][] replies)
    {
        lock (script) { script.Clear(); foreach (var r in replies) script.Enqueue(r); }
    }

    public List<byte[]> WaitFor(int count, int timeoutMs = 2000)
    {
        var end = DateTime.UtcNow.AddMilliseconds(timeoutMs);
        lock (received)
        {
            while (received.Count < count && DateTime.UtcNow < end) Monitor.Wait(received, 20);
            return new List<byte[]>(received);
        }
    }

    public void Clear() { lock (received) received.Clear(); }

    void Run()
    {
        while (!stop)
        {
            IPEndPoint from = null;
            byte[] data;
            try { data = socket.Receive(ref from); }
            catch (SocketException) { continue; }
            catch (ObjectDisposedException) { return; }
            byte[] reply = null;
            lock (script) if (script.Count > 0) reply = script.Dequeue();
            lock (received) { received.Add(data); Monitor.PulseAll(received); }
            if (reply != null) socket.Send(reply, reply.Length, from);
        }
    }

    public void Dispose()
    {
        stop = true;
        thread.Join(2000);
        socket.Close();
    }
}

static class Program
{
    static Sim sim;

    static void NativeExports()
    {
        Native.SetConnectMethod(Native.CmTcpip);
        Native.SetHost("127.0.0.1");
        Native.SetHostPort((ushort)sim.Port);
        Native.SetReadTimeOut(1000);
        Check.Equal(1, Native.Connect(), "Connect");
        Check.Equal((byte)1, Native.GetControllerID(), "GetControllerID");
        var drain = new byte[14];
        while (Native.ReadTransaction(drain) == 1) { }

        Check.Equal(1, Native.SendPCTime(), "SendPCTime");
        Check.Equal(1, Native.AddUnSortedCardA("4321", new byte[] { 0, 0, 0, 0 }, 0, 0, null, null), "AddUnSortedCardA");
        Check.That(sim.Command("swipe 4321 1").Contains("granted"), "the card is granted");
        var record = new byte[14];
        Check.Equal(1, Native.ReadTransaction(record), "ReadTransaction");
        Check.Bytes(new byte[] { 0, 0, 0x10, 0xE1, 1 }, record.Take(5).ToArray(), "card 4321 at door 1");
        Check.Equal(-1, Native.ReadTransaction(record), "ReadTransaction on an empty log");

        Check.Equal(1, Native.OpenDoorNow(2, 0, 0), "OpenDoorNow");
        byte status = 0xFF;
        Check.Equal(1, Native.GetDoorStatus(2, ref status), "GetDoorStatus");
        Check.Equal(Native.DoorOpen, status, "door 2 is open");
        Check.Equal(1, Native.SendGroup(2, 0x8001, new byte[16]), "SendGroup");
        Check.Equal(1, Native.SendTimeZoneMinutes(4, 1, new[] { 480, 540 }), "SendTimeZoneMinutes");

        // A VARIANT built by hand: a typed array and an array of variants.
        using (var ranges = new VariantArray(new[] { 480, 540, 1020, 1079 }))
            Check.Equal(1, Native.SendTimeZone(5, 2, ranges.Pointer), "SendTimeZone, VT_ARRAY|VT_I4");
        using (var ranges = new VariantArray(new object[] { 480, 540.0, "1020", (short)1079 }))
            Check.Equal(1, Native.SendTimeZone(6, 2, ranges.Pointer), "SendTimeZone, VT_ARRAY|VT_VARIANT");
        string expected = Check.Hex(new byte[12].Concat(new byte[] { 0xFF, 0xF8 }).Concat(new byte[10])
            .Concat(new byte[] { 0, 0x0F, 0xFF }).Concat(new byte[9]).ToArray());
        Check.Equal(expected, sim.ZoneBitmap(5), "zone 5 holds 08:00-09:04 and 17:00-17:59");
        Check.Equal(expected, sim.ZoneBitmap(6), "zone 6 the same");
        using (var ranges = new VariantArray(new[] { 480, 540 }, 1))
        {
            int before = sim.FramesHandled();
            Check.Equal(0, Native.SendTimeZone(7, 1, ranges.Pointer), "SendTimeZone with lower bound 1");
            Check.Equal(before, sim.FramesHandled(), "nothing sent for lower bound 1");
        }

        // The form Windows hosts use: an int[] in an object, marshalled as a
        // VARIANT by the runtime.  Mono on Linux passes no SAFEARRAY; the
        // library then refuses the list and sends nothing.
        object boxed = new[] { 480, 540 };
        int framesBefore = sim.FramesHandled();
        int viaObject = Native.SendTimeZone(8, 1, ref boxed);
        if (Environment.OSVersion.Platform == PlatformID.Unix)
        {
            Check.That(viaObject == 0 || viaObject == 1, "SendTimeZone(ref object) gives 0 or 1");
            if (viaObject == 0)
                Check.Equal(framesBefore, sim.FramesHandled(), "a refused range list sends nothing");
            Console.WriteLine("  note: SendTimeZone(ref object int[]) on this runtime gives " + viaObject);
        }
        else
            Check.Equal(1, viaObject, "SendTimeZone(ref object int[])");

        // Message boxes reach the handler with their ANSI texts.
        var boxes = new List<string>();
        Native.MessageBoxHandler handler = (text, caption, style) => { boxes.Add(caption + "|" + text + "|" + style); return 1; };
        Native.SetMessageBoxHandler(handler);
        try
        {
            Check.Equal(0, Native.AddSortedCardA(0, "12x", new byte[4], 0, 0, null, null, 0), "AddSortedCardA with 12x");
        }
        finally
        {
            Native.SetMessageBoxHandler(null);
        }
        GC.KeepAlive(handler);
        Check.Equal("VIREDE Exception|'12x' is not a valid integer value|64", boxes.SingleOrDefault(), "the conversion box");
        Native.Disconnect();
    }

    static void ControllerAgainstSimulator()
    {
        using (var c = Controller.Udp("127.0.0.1", sim.Port, 1000))
        {
            c.Connect();
            foreach (var r in c.Transactions()) { }
            Check.Equal(ConnectMethod.Tcpip, c.ConnectMethod, "ConnectMethod");
            Check.Equal("127.0.0.1", c.Host, "Host");
            Check.Equal((ushort)sim.Port, c.HostPort, "HostPort");
            Check.Equal(1000, c.ReadTimeOut, "ReadTimeOut");
            Check.Equal("1.0", c.Version, "Version");

            c.SendPCTime();
            double skew = Math.Abs((c.GetControllerDateTime() - DateTime.Now).TotalSeconds);
            Check.That(skew < 5, "the controller's clock follows the computer's (" + skew + " s)");
            c.SendSetSummerTime(new DateTime(2025, 3, 30, 2, 0, 0), new DateTime(2025, 3, 30, 3, 0, 0));

            c.AddUnSortedCardA(1234, 0, 0);
            c.AddSortedCardA(3, 5678, 0, 0, new DateTime(2020, 1, 1), new DateTime(2060, 1, 1));
            string[] swipes = { sim.Command("swipe 1234 1"), sim.Command("swipe 5678 2"), sim.Command("swipe 999 3") };
            var records = c.Transactions().ToList();
            Check.Equal(3, records.Count, "three records");
            Check.Equal("1234 5678 999", string.Join(" ", records.Select(r => ((r[0] << 24) | (r[1] << 16) | (r[2] << 8) | r[3]).ToString())), "card numbers");
            for (int i = 0; i < 3; i++)
                Check.Equal(Regex.Match(swipes[i], @"tag=(\d+)").Groups[1].Value, ((records[i][12] << 8) | records[i][13]).ToString(), "tag " + i);
            Check.That(c.ReadTransaction() == null, "the log is drained");

            c.ForceOpenDoorNow(1);
            Check.Equal(DoorState.Forced, c.GetDoorStatus(1), "door 1 forced");
            c.ResumeDoorNormalNow(1);
            Check.Equal(DoorState.Closed, c.GetDoorStatus(1), "door 1 closed");
            sim.Command("alarm 3");
            Check.Equal(DoorState.Alarm, c.GetDoorStatus(3), "door 3 alarm");
            Check.Throws<RefusedException>(() => c.GetDoorStatus(9), "no door 9");
            Check.Equal((DoorState?)null, c.Raw.GetDoorStatus(9), "no door 9, raw");
            // Door 0 is refused; the library counts the acknowledgement as accepted.
            Check.Throws<RefusedException>(() => c.OpenDoorNow(0, 0, 0), "door 0");
            Check.That(c.Raw.OpenDoorNow(0, 0, 0), "door 0, raw: any 7-byte reply");

            c.SendTimeZone(3, 480, 540);
            using (var ranges = new VariantArray(new[] { 0, 1439 }))
                c.SendTimeZone(4, 1, ranges);
            c.SendTimeTable(1, new byte[11]);
            c.SendPinDisableTimeTable(new byte[16]);
            c.SendAutoOpenDoorTimeTable(new byte[16]);
            c.SendSetLCDText("Welcome");
            ushort[] info = c.GetControllerInfo();
            Check.That(info != null && info.Length == 7, "GetControllerInfo gives seven values");
        }
    }

    static void ExactFrames()
    {
        using (var peer = new Peer())
        using (var c = Controller.Udp("127.0.0.1", peer.Port, 300))
        {
            peer.Script(Frames.Ack(0x24, 1));
            Check.Equal(1, c.Raw.AddSortedCardA(5, 305419896, 0x04030201, 300, new DateTime(2024, 3, 15), new DateTime(2025, 12, 31)), "AddSortedCardA");
            Check.Bytes(Check.FromHex("33 01 24 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 29"), peer.WaitFor(1).Last(), "AddSortedCardA frame");

            peer.Clear();
            peer.Script(Frames.Ack(0x39));
            Check.Equal(1, c.Raw.SendSetSummerTime(new DateTime(2024, 3, 31, 2, 0, 0), new DateTime(2024, 3, 31, 3, 0, 0)), "SendSetSummerTime");
            Check.Bytes(Check.FromHex("33 01 39 0C 01 18 03 1F 02 00 E8 03 1F 07 03 00 CA"), peer.WaitFor(1).Last(), "summer time frame");

            peer.Clear();
            peer.Script(Frames.Ack(0x09, 1));
            Check.That(c.Raw.OpenDoorNow(2, 7, 9), "OpenDoorNow: any 7-byte reply");
            Check.Bytes(Frames.Frame(1, 0x09, 4, 7, 9), peer.WaitFor(1).Last(), "OpenDoorNow frame");

            peer.Script(Frames.Frame(1, 0x43, 0, 0x18, 3, 0x1F, 0x0E, 5, 9));
            Check.Equal(new DateTime(2024, 3, 31, 14, 5, 9), c.GetControllerDateTime(), "the clock reply");
            peer.Script(Frames.Frame(1, 0x43, 0, 0x18, 2, 0x1E, 0, 0, 0));
            Check.Throws<ControllerReplyException>(() => c.GetControllerDateTime(), "February 30th");
            peer.Script((byte[])null);
            Check.Equal(new DateTime(2001, 1, 1), c.Raw.GetControllerDateTime(), "no reply: the fallback, raw");
            peer.Script((byte[])null);
            Check.Throws<NoReplyException>(() => c.GetControllerDateTime(), "no clock reply");
            peer.Script(Frames.Ack(0x43));
            Check.Throws<RefusedException>(() => c.GetControllerDateTime(), "an acknowledgement instead of the clock");
            peer.Script(Frames.Frame(1, 0x43, 0, 1, 1, 1, 0, 0, 0));
            Check.Equal(new DateTime(2001, 1, 1), c.GetControllerDateTime(), "a real clock at the fallback's value");

            peer.Clear();
            var record = new byte[] { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 11, 0, 7 };
            peer.Script(Frames.Frame(1, 0x22, new byte[] { 0 }.Concat(record).ToArray()));
            Check.Bytes(record, c.ReadTransaction(), "the record");
            Check.Bytes(Check.FromHex("33 01 FF 03 22 00 07 5F"), peer.WaitFor(2).Last(), "its acknowledgement");

            peer.Script(Frames.Frame(1, 0x20, 0, 3, 5));
            Check.Equal((DoorState?)null, c.Raw.GetDoorStatus(2), "a reply for another door");
            peer.Script(Frames.Frame(1, 0x42, new byte[] { 0 }.Concat(Enumerable.Range(1, 14).Select(i => (byte)i)).ToArray()));
            Check.Equal("772 258 1286 1800 2314 2828 3342", string.Join(" ", c.GetControllerInfo()), "the information block, first two crossed");
        }
    }

    static void ArgumentChecks()
    {
        using (var peer = new Peer())
        using (var c = Controller.Udp("127.0.0.1", peer.Port, 300))
        {
            var cases = new List<KeyValuePair<string, Action>>
            {
                new KeyValuePair<string, Action>("table of 10", () => Check.Throws<ArgumentException>(() => c.SendTimeTable(1, new byte[10]), "")),
                new KeyValuePair<string, Action>("null table", () => Check.Throws<ArgumentNullException>(() => c.SendPinDisableTimeTable(null), "")),
                new KeyValuePair<string, Action>("schedule of 17", () => Check.Throws<ArgumentException>(() => c.SendAutoForceCloseDoorTimeTable(new byte[17]), "")),
                new KeyValuePair<string, Action>("group of 8", () => Check.Throws<ArgumentException>(() => c.SendGroup(1, 0, new byte[8]), "")),
                new KeyValuePair<string, Action>("record of 19", () => Check.Throws<ArgumentException>(() => c.AddSortedCardB(0, new byte[19]), "")),
                new KeyValuePair<string, Action>("minute 1440", () => Check.Throws<ArgumentOutOfRangeException>(() => c.SendTimeZone(1, 0, 1440), "")),
                new KeyValuePair<string, Action>("odd minutes", () => Check.Throws<ArgumentException>(() => c.SendTimeZone(1, 0, 10, 20), "")),
                new KeyValuePair<string, Action>("card date 1999", () => Check.Throws<ArgumentOutOfRangeException>(() => c.AddUnSortedCardA(1, 0, 0, new DateTime(1999, 1, 1)), "")),
                new KeyValuePair<string, Action>("LCD text of 17", () => Check.Throws<ArgumentException>(() => c.SendSetLCDText(new string('x', 17)), "")),
                new KeyValuePair<string, Action>("LCD text not Latin-1", () => Check.Throws<ArgumentException>(() => c.SendSetLCDText("\u20AC"), "")),
                new KeyValuePair<string, Action>("device ID of 9", () => Check.Throws<ArgumentException>(() => c.SendSetDeviceID(0, 0, "123456789"), "")),
                new KeyValuePair<string, Action>("null device ID", () => Check.Throws<ArgumentNullException>(() => c.SendSetControllerID(2, null), "")),
                new KeyValuePair<string, Action>("empty raw send", () => Check.Throws<ArgumentException>(() => c.DirectSend(new byte[0]), "")),
            };
            var markers = new List<byte[]>();
            for (int i = 0; i < cases.Count; i++)
            {
                try { cases[i].Value(); }
                catch (Exception e) { throw new Exception(cases[i].Key + ": " + e.Message); }
                var marker = new byte[] { 0xEE, (byte)i };
                c.DirectSend(marker);
                markers.Add(marker);
            }
            var got = peer.WaitFor(markers.Count);
            Check.Equal(string.Join(",", markers.Select(Check.Hex)), string.Join(",", got.Select(Check.Hex)), "only the markers were sent");
        }
    }

    static void Lifetime()
    {
        var d = new Controller();
        Check.Equal(ConnectMethod.Serial, d.ConnectMethod, "default link");
        Check.Equal("COM1", d.Com, "default port");
        Check.Equal(Controller.DefaultTimeoutMs, d.ReadTimeOut, "a bounded default read time-out");
        Check.Equal(1000, Controller.DefaultTimeoutMs, "the default time-out");
        Check.Throws<ArgumentOutOfRangeException>(() => Controller.Udp("127.0.0.1", 1, -2), "a negative time-out");
        Check.Equal((ushort)1001, d.HostPort, "default port number");
        d.Com = "/dev/ttyUSB3";
        Check.Equal("/dev/ttyUSB3", d.Com, "Com");
        d.SetCom(4);
        Check.Equal("COM4", d.Com, "SetCom");
        d.ControllerId = 9;
        d.ConnectMethod = ConnectMethod.Tcpip;
        Check.Equal((byte)1, d.ControllerId, "each link keeps its own address");
        d.Dispose();
        d.Dispose();
        Check.That(d.IsDisposed, "IsDisposed");
        Check.Throws<ObjectDisposedException>(() => d.SendPCTime(), "a call after Dispose");
        Check.Throws<ObjectDisposedException>(() => { var x = d.Host; }, "a property after Dispose");
    }

    static void ManyControllersOnThreads()
    {
        var expected = new Dictionary<byte, List<int>>
        {
            { 1, Enumerable.Range(3000, 8).ToList() },
            { 2, Enumerable.Range(4000, 8).ToList() },
        };
        using (var c = Controller.Udp("127.0.0.1", sim.Port, 1000, 2)) foreach (var r in c.Transactions()) { }
        using (var c = Controller.Udp("127.0.0.1", sim.Port, 1000, 1)) foreach (var r in c.Transactions()) { }
        foreach (var kv in expected)
            foreach (int card in kv.Value)
                Check.That(sim.Command(string.Format("swipe {0} 1 {1}", card, kv.Key)).StartsWith("ok"), "swipe");
        var results = new Dictionary<byte, List<int>>();
        var errors = new List<string>();
        var threads = expected.Keys.Select(address => new Thread(() =>
        {
            try
            {
                using (var c = Controller.Udp("127.0.0.1", sim.Port, 1000, address))
                {
                    var cards = new List<int>();
                    foreach (var r in c.Transactions())
                    {
                        cards.Add((r[0] << 24) | (r[1] << 16) | (r[2] << 8) | r[3]);
                        c.GetDoorStatus(1);
                    }
                    lock (results) results[address] = cards;
                }
            }
            catch (Exception e) { lock (errors) errors.Add(e.Message); }
        })).ToList();
        threads.ForEach(t => t.Start());
        threads.ForEach(t => t.Join(30000));
        Check.Equal("", string.Join("; ", errors), "no thread failed");
        foreach (var kv in expected)
            Check.Equal(string.Join(" ", kv.Value), results.ContainsKey(kv.Key) ? string.Join(" ", results[kv.Key]) : "(none)",
                        "the log of address " + kv.Key);
    }

    // Silence, refusals, a link that does not open, and the log's repeats.
    static void Failures()
    {
        using (var peer = new Peer())
        using (var c = Controller.Udp("127.0.0.1", peer.Port, 200))
        {
            var cases = new List<Tuple<string, byte[], Action, Type>>
            {
                Tuple.Create<string, byte[], Action, Type>("SendPCTime accepted", Frames.Ack(0x01), () => c.SendPCTime(), null),
                Tuple.Create<string, byte[], Action, Type>("SendPCTime refused", Frames.Ack(0x01, 1), () => c.SendPCTime(), typeof(RefusedException)),
                Tuple.Create<string, byte[], Action, Type>("SendPCTime silent", null, () => c.SendPCTime(), typeof(NoReplyException)),
                Tuple.Create<string, byte[], Action, Type>("ForceOpenDoorNow refused", Frames.Ack(0x0A, 1), () => c.ForceOpenDoorNow(1), typeof(RefusedException)),
                Tuple.Create<string, byte[], Action, Type>("ForceOpenDoorNow silent", null, () => c.ForceOpenDoorNow(1), typeof(NoReplyException)),
                Tuple.Create<string, byte[], Action, Type>("AddUnSortedCardA refused", Frames.Ack(0x25, 1), () => c.AddUnSortedCardA(5, 0, 0), typeof(RefusedException)),
                Tuple.Create<string, byte[], Action, Type>("SetAllowAnyCard refused", Frames.Ack(0x41, 1), () => c.SetAllowAnyCard(true), typeof(RefusedException)),
                Tuple.Create<string, byte[], Action, Type>("GetControllerInfo silent", null, () => c.GetControllerInfo(), typeof(NoReplyException)),
                Tuple.Create<string, byte[], Action, Type>("GetDoorStatus silent", null, () => c.GetDoorStatus(1), typeof(NoReplyException)),
                Tuple.Create<string, byte[], Action, Type>("ReadTransaction silent", null, () => c.ReadTransaction(), typeof(NoReplyException)),
                Tuple.Create<string, byte[], Action, Type>("Transactions silent", null, () => c.Transactions().ToList(), typeof(NoReplyException)),
            };
            foreach (var t in cases)
            {
                peer.Script(t.Item2);
                Exception caught = null;
                try { t.Item3(); }
                catch (Exception e) { caught = e; }
                if (t.Item4 == null)
                {
                    Check.That(caught == null, t.Item1 + ": no exception (" + caught + ")");
                    continue;
                }
                Check.That(caught != null && caught.GetType() == t.Item4, t.Item1 + ": " + (caught == null ? "no exception" : caught.GetType().Name));
                Check.That(caught is ViredeException, t.Item1 + ": a ViredeException");
                Check.That(caught.Message.Contains("udp 127.0.0.1:" + peer.Port + " id=1"), t.Item1 + ": names the link: " + caught.Message);
                if (caught is RefusedException) Check.Bytes(t.Item2, ((RefusedException)caught).Reply, t.Item1 + ": the reply");
            }
            Check.Equal(-1, c.Raw.SendPCTime(), "raw: no reply is -1");

            // A record delivered again (its acknowledgement lost) comes once.
            var first = new byte[] { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1 };
            var second = new byte[] { 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 0, 0, 2 };
            Func<byte[], byte[]> deliver = r => Frames.Frame(1, 0x22, new byte[] { 0 }.Concat(r).ToArray());
            // Each read is followed by an acknowledgement (no reply); then the empty log.
            peer.Script(deliver(first), null, deliver(first), null, deliver(second), null, Frames.Ack(0x22));
            var got = c.Transactions().Select(Check.Hex).ToList();
            Check.Equal(Check.Hex(first) + "," + Check.Hex(second), string.Join(",", got), "each record once");
        }

        using (var s = Controller.Serial("/nonexistent/tty-for-virede-test"))
        {
            Native.MessageBoxHandler quiet = (text, caption, style) => 1;
            Native.SetMessageBoxHandler(quiet);
            try
            {
                ConnectException e = null;
                try { s.Connect(); }
                catch (ConnectException x) { e = x; }
                Check.That(e != null, "ConnectException for a missing port");
                Check.Equal("serial port /nonexistent/tty-for-virede-test", e.Port, "the port");
                Check.Equal("No such file or directory", e.Reason, "the system's reason");
                Check.That(e is ViredeException, "a ViredeException");
                Check.That(!s.Raw.Connect(), "raw: false");
            }
            finally
            {
                Native.SetMessageBoxHandler(null);
            }
            GC.KeepAlive(quiet);
        }
    }

    static int Main()
    {
        if (string.IsNullOrEmpty(Environment.GetEnvironmentVariable("VIREDE_SIM")))
        {
            Console.Error.WriteLine("VIREDE_SIM is not set: set it to the built virede-sim");
            return 2;
        }
        var tests = new List<KeyValuePair<string, Action>>
        {
            new KeyValuePair<string, Action>("NativeExports", NativeExports),
            new KeyValuePair<string, Action>("ControllerAgainstSimulator", ControllerAgainstSimulator),
            new KeyValuePair<string, Action>("ExactFrames", ExactFrames),
            new KeyValuePair<string, Action>("ArgumentChecks", ArgumentChecks),
            new KeyValuePair<string, Action>("Lifetime", Lifetime),
            new KeyValuePair<string, Action>("ManyControllersOnThreads", ManyControllersOnThreads),
            new KeyValuePair<string, Action>("Failures", Failures),
        };
        int failed = 0;
        using (sim = new Sim("--controllers", "2"))
        {
            foreach (var t in tests)
            {
                var watch = Stopwatch.StartNew();
                try
                {
                    t.Value();
                    Console.WriteLine("ok   {0} ({1} ms)", t.Key, watch.ElapsedMilliseconds);
                }
                catch (Exception e)
                {
                    failed++;
                    Console.WriteLine("FAIL {0}: {1}", t.Key, e);
                }
            }
        }
        Console.WriteLine("{0} of {1} tests passed", tests.Count - failed, tests.Count);
        return failed == 0 ? 0 : 1;
    }
}
