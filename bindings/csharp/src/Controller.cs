// Virede.Controller: one independent controller of the library's handle
// API, with .NET naming, whose operations raise exceptions instead of
// giving the library's failure values.  Controller.Raw gives the same
// controller with the library's own results.
using System;
using System.Collections.Generic;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;

namespace Virede
{
    /// <summary>One controller of the library, independent of every other.  Operations raise
    /// <see cref="NoReplyException"/> when no valid reply came, <see cref="RefusedException"/> when the
    /// controller answered without accepting (where the library counts any acknowledgement as accepted, the
    /// acknowledgement's status byte is read) and <see cref="ControllerReplyException"/> for a reply that is
    /// no valid value; all are <see cref="ViredeException"/>.  Commands return nothing when accepted,
    /// queries their value.  <see cref="Raw"/> gives the library's own results.  Many controllers may be
    /// open at once on distinct threads; the calls on one controller are taken one at a time.</summary>
    public sealed class Controller : IDisposable
    {
        /// <summary>The UDP reply wait of a controller made without one, in milliseconds.</summary>
        public const int DefaultTimeoutMs = 1000;

        // Records remembered to recognise a repeated delivery, and damaged
        // reads of one record before Transactions() gives up.
        const int SeenRecords = 4096;
        const int DamagedReads = 3;
        // The value of GetControllerDateTime when no clock reply came.
        static readonly DateTime Fallback = new DateTime(2001, 1, 1);

        readonly RawController raw;
        readonly HashSet<string> seen = new HashSet<string>();
        readonly Queue<string> seenOrder = new Queue<string>();

        /// <summary>A controller with the defaults of a freshly loaded library (serial link on "COM1",
        /// address 1, UDP destination 127.0.0.1:1001) but a UDP reply wait of
        /// <see cref="DefaultTimeoutMs"/> instead of none.</summary>
        public Controller() { raw = new RawController(); }

        /// <summary>The UDP link to <paramref name="host"/>:<paramref name="port"/> (0-65535), waiting
        /// <paramref name="timeoutMs"/> milliseconds (0 or more) for each reply, at address
        /// <paramref name="controllerId"/>.</summary>
        public static Controller Udp(string host, int port, int timeoutMs = DefaultTimeoutMs, byte controllerId = 1)
        {
            if (port < 0 || port > 65535) throw new ArgumentOutOfRangeException("port", port, "a UDP port is 0 to 65535");
            if (timeoutMs < 0)
                throw new ArgumentOutOfRangeException("timeoutMs", timeoutMs, "a time-out is 0 or more milliseconds (set ReadTimeOut = -2 to wait without end)");
            var c = new Controller();
            try
            {
                c.ConnectMethod = ConnectMethod.Tcpip;
                c.Host = host;
                c.HostPort = (ushort)port;
                c.ReadTimeOut = timeoutMs;
                c.ControllerId = controllerId;
                return c;
            }
            catch
            {
                c.Dispose();
                throw;
            }
        }

        /// <summary>The serial link on a device path ("/dev/ttyUSB0") or a name ("COM3", on Linux
        /// /dev/ttyS2); <paramref name="retries"/> reads of each reply <paramref name="retrySleepMs"/>
        /// milliseconds apart (library defaults 5 and 100).</summary>
        public static Controller Serial(string port, byte controllerId = 1, int? retries = null, int? retrySleepMs = null)
        {
            var c = new Controller();
            try
            {
                c.ConnectMethod = ConnectMethod.Serial;
                c.Com = port;
                c.ControllerId = controllerId;
                if (retries.HasValue) c.RetryTime = retries.Value;
                if (retrySleepMs.HasValue) c.RetrySleep = retrySleepMs.Value;
                return c;
            }
            catch
            {
                c.Dispose();
                throw;
            }
        }

        /// <summary>The same controller with the library's own results (1 / 0 / -1, true / false,
        /// null).</summary>
        public RawController Raw { get { return raw; } }

        /// <summary>Closes the link and frees the controller; later calls throw ObjectDisposedException.
        /// Disposing twice does nothing.</summary>
        public void Dispose() { raw.Dispose(); }

        /// <summary>True after Dispose.</summary>
        public bool IsDisposed { get { return raw.IsDisposed; } }

        // --- results ------------------------------------------------------------

        string Where()
        {
            string link = raw.ConnectMethod == ConnectMethod.Tcpip
                ? string.Format("udp {0}:{1}", raw.Host, raw.HostPort)
                : "serial " + raw.Com;
            return string.Format("{0} id={1}", link, raw.ControllerId);
        }

        static string Hex(byte[] b) { return BitConverter.ToString(b).Replace("-", " "); }

        // Refused when a reply came during the exchange, else NoReply.
        Exception Failure(string operation)
        {
            byte[] got = raw.Received;
            if (got.Length > 0)
                return new RefusedException(string.Format("{0}: the controller at {1} did not accept it (reply {2})", operation, Where(), Hex(got)), got);
            string wait = raw.ConnectMethod == ConnectMethod.Tcpip
                ? raw.ReadTimeOut + " ms"
                : string.Format("{0} reads {1} ms apart", raw.RetryTime, raw.RetrySleep);
            return new NoReplyException(string.Format("{0}: no valid reply from {1} within {2}", operation, Where(), wait));
        }

        // A refusal among the 7-byte acknowledgements that came.
        bool RefusedAck()
        {
            byte[] got = raw.Received;
            if (got.Length == 0 || got.Length % 7 != 0) return false;
            for (int k = 0; k < got.Length; k += 7)
                if (got[k + 5] != 0) return true;
            return false;
        }

        T Exchange<T>(Func<T> call)
        {
            lock (raw.Sync)
            {
                raw.BeginExchange();
                return call();
            }
        }

        // A 1 / 0 / -1 result; length: any 7-byte reply counts as 1 in the
        // library, so the status byte decides.
        void Status(string operation, Func<int> call, bool length = false)
        {
            lock (raw.Sync)
            {
                int result = Exchange(call);
                if (result == 1 && !(length && RefusedAck())) return;
                if (result == 0)
                    throw new RefusedException(string.Format("{0}: the controller at {1} refused it (reply {2})", operation, Where(), Hex(raw.Received)), raw.Received);
                throw Failure(operation);
            }
        }

        // A Boolean result; length as for Status.
        void Flag(string operation, Func<bool> call, bool length = false)
        {
            lock (raw.Sync)
            {
                if (Exchange(call) && !(length && RefusedAck())) return;
                throw Failure(operation);
            }
        }

        // --- settings ---------------------------------------------------------

        /// <summary>The serial port name: a device path ("/dev/ttyUSB0") or "COMn".</summary>
        public string Com { get { return raw.Com; } set { raw.Com = value; } }

        /// <summary>Port name "COM&lt;number&gt;" (on Linux /dev/ttyS&lt;number-1&gt;).</summary>
        public void SetCom(int number) { raw.SetCom(number); }

        /// <summary>The active link.</summary>
        public ConnectMethod ConnectMethod { get { return raw.ConnectMethod; } set { raw.ConnectMethod = value; } }

        /// <summary>The address of the active link, 0-255 (each link keeps its own).</summary>
        public byte ControllerId { get { return raw.ControllerId; } set { raw.ControllerId = value; } }

        /// <summary>The UDP destination's host name or IPv4 address.</summary>
        public string Host { get { return raw.Host; } set { raw.Host = value; } }

        /// <summary>The UDP destination port.</summary>
        public ushort HostPort { get { return raw.HostPort; } set { raw.HostPort = value; } }

        /// <summary>UDP reply wait in milliseconds (default <see cref="DefaultTimeoutMs"/>); 0 takes only a
        /// queued datagram, -2 waits without limit.</summary>
        public int ReadTimeOut { get { return raw.ReadTimeOut; } set { raw.ReadTimeOut = value; } }

        /// <summary>Serial link: milliseconds between two reads of a reply.</summary>
        public int RetrySleep { get { return raw.RetrySleep; } set { raw.RetrySleep = value; } }

        /// <summary>Serial link: reads of a reply before giving up.</summary>
        public int RetryTime { get { return raw.RetryTime; } set { raw.RetryTime = value; } }

        /// <summary>The component's version text ("1.0").</summary>
        public string Version { get { return raw.Version; } }

        /// <summary>True while a trace handler is set.</summary>
        public bool IsTracing { get { return raw.IsTracing; } }

        /// <summary>Shows the component's About box; gives its button id.</summary>
        public int About() { return raw.About(); }

        // --- the link -------------------------------------------------------------

        [DllImport("libc", EntryPoint = "open", SetLastError = true)]
        static extern int PosixOpen(string path, int flags);
        [DllImport("libc", EntryPoint = "close")]
        static extern int PosixClose(int fd);
        [DllImport("libc", EntryPoint = "strerror")]
        static extern IntPtr PosixStrerror(int errno);

        // Why a serial device does not open, as the system says it.
        static string SerialReason(string device)
        {
            if (Environment.OSVersion.Platform != PlatformID.Unix) return "the port does not open";
            try
            {
                const int ReadWriteNoCttyNonBlock = 0x2 | 0x100 | 0x800;
                int fd = PosixOpen(device, ReadWriteNoCttyNonBlock);
                if (fd >= 0)
                {
                    PosixClose(fd);
                    return "it opens here, but not for the library (in use, or not a serial port)";
                }
                return Marshal.PtrToStringAnsi(PosixStrerror(Marshal.GetLastWin32Error()));
            }
            catch (Exception e) { return e.Message; }
        }

        /// <summary>Opens the active link.  Throws <see cref="ConnectException"/> naming the port (or
        /// address) and the system's reason when it does not open.</summary>
        public void Connect()
        {
            if (raw.Connect()) return;
            if (raw.ConnectMethod == ConnectMethod.Tcpip)
            {
                string reason = "the library could not open it";
                try { Dns.GetHostAddresses(raw.Host); }
                catch (SocketException e) { reason = string.Format("cannot resolve '{0}': {1}", raw.Host, e.Message); }
                catch (ArgumentException e) { reason = e.Message; }
                throw new ConnectException(string.Format("UDP {0}:{1}", raw.Host, raw.HostPort), reason);
            }
            string port = raw.Com;
            Match m = Regex.Match(port, "^(?i)com([0-9]+)$");
            string device = m.Success && int.Parse(m.Groups[1].Value) >= 1 && Environment.OSVersion.Platform == PlatformID.Unix
                ? "/dev/ttyS" + (int.Parse(m.Groups[1].Value) - 1) : port;
            throw new ConnectException(device == port ? "serial port " + port : string.Format("serial port {0} ({1})", port, device),
                                       SerialReason(device));
        }

        /// <summary>Closes the active link (the next operation opens it again).</summary>
        public void Disconnect() { raw.Disconnect(); }

        /// <summary>Sends the bytes as they are, without a frame.</summary>
        public void DirectSend(byte[] data) { raw.DirectSend(data); }

        /// <summary>One raw read (one datagram on UDP, up to 255 bytes); empty when nothing came.</summary>
        public byte[] DirectReceive() { return raw.DirectReceive(); }

        /// <summary>Every frame sent and every reply read reach <paramref name="handler"/>, on the calling
        /// thread; null turns tracing off.  An exception in the handler is dropped.</summary>
        public void SetTraceHandler(Action<TraceDirection, byte[]> handler) { raw.SetTraceHandler(handler); }

        // --- clock --------------------------------------------------------------

        /// <summary>Sets the controller's clock from the computer's local clock.</summary>
        public void SendPCTime() { Status("SendPCTime", raw.SendPCTime); }

        /// <summary>The controller's clock (local time, to the second).  Throws
        /// <see cref="ControllerReplyException"/> for a clock reply that is no real date and time.</summary>
        public DateTime GetControllerDateTime()
        {
            lock (raw.Sync)
            {
                DateTime value = Exchange(raw.GetControllerDateTime);
                if (value != Fallback) return value;
                byte[] got = raw.Received;
                int n = got.Length;
                bool clock = n >= 12 && got[n - 12] == 0x33 && got[n - 10] == 0x43 && got[n - 9] == 7;
                if (!clock) throw Failure("GetControllerDateTime");
                return value;
            }
        }

        /// <summary>Sends the summer-time change: <paramref name="first"/> and <paramref name="second"/> in
        /// local time (a UTC value is converted; the minute counts).</summary>
        public void SendSetSummerTime(DateTime first, DateTime second) { Status("SendSetSummerTime", () => raw.SendSetSummerTime(first, second)); }

        /// <summary>Sends the winter-time change, as SendSetSummerTime.</summary>
        public void SendSetWinterTime(DateTime first, DateTime second) { Status("SendSetWinterTime", () => raw.SendSetWinterTime(first, second)); }

        // --- cards ----------------------------------------------------------------

        /// <summary>Places a card at <paramref name="listIndex"/> of the sorted list; <paramref name="start"/>
        /// and <paramref name="end"/> are dates from 2000 to 2099, valid inclusive (null: 2000-01-01 and
        /// 2063-12-31); <paramref name="altCode"/> sends command 0x34 instead of 0x24.  Refused when the
        /// acknowledgement's status is not 0.</summary>
        public void AddSortedCardA(ushort listIndex, uint cardNo, uint value32, ushort value16,
                                   DateTime? start = null, DateTime? end = null, bool altCode = false)
        {
            Status("AddSortedCardA", () => raw.AddSortedCardA(listIndex, cardNo, value32, value16, start, end, altCode), true);
        }

        /// <summary>Places a host-built 20-byte record at <paramref name="listIndex"/> of the sorted list
        /// (bytes 19 down to 4 are sent).</summary>
        public void AddSortedCardB(ushort listIndex, byte[] record) { Status("AddSortedCardB", () => raw.AddSortedCardB(listIndex, record), true); }

        /// <summary>Appends a card to the unsorted list; the arguments as for AddSortedCardA.</summary>
        public void AddUnSortedCardA(uint cardNo, uint value32, ushort value16, DateTime? start = null, DateTime? end = null)
        {
            Status("AddUnSortedCardA", () => raw.AddUnSortedCardA(cardNo, value32, value16, start, end), true);
        }

        /// <summary>Appends a host-built 20-byte record with card number <paramref name="cardNo"/> to the
        /// unsorted list.</summary>
        public void AddUnSortedCardB(uint cardNo, byte[] record) { Status("AddUnSortedCardB", () => raw.AddUnSortedCardB(cardNo, record), true); }

        // --- transaction log ------------------------------------------------------

        /// <summary>The head record of the log (14 bytes), acknowledged by the library when it asks for it;
        /// null when the controller says the log is empty.  Throws <see cref="NoReplyException"/> on silence
        /// and <see cref="ControllerReplyException"/> for a damaged record (the controller delivers it
        /// again).</summary>
        public byte[] ReadTransaction()
        {
            lock (raw.Sync)
            {
                byte[] record = Exchange(raw.ReadTransaction);
                if (record != null) return record;
                byte[] got = raw.Received;
                if (got.Length == 7 && got[0] == 0x33 && got[2] == 0x22 && got[5] == 0) return null;
                if (got.Length == 0 || got.Length == 7) throw Failure("ReadTransaction");
                throw new ControllerReplyException(string.Format("ReadTransaction: a damaged or unexpected reply from {0}: {1}", Where(), Hex(got)));
            }
        }

        /// <summary>The records of the log until the controller says it is empty.  A record delivered again
        /// (same tag, same bytes: its acknowledgement was lost) comes once.  Throws
        /// <see cref="NoReplyException"/> when the controller falls silent, and
        /// <see cref="ControllerReplyException"/> after 3 damaged reads of a record in a row.</summary>
        public IEnumerable<byte[]> Transactions()
        {
            int damaged = 0;
            for (;;)
            {
                byte[] record;
                try { record = ReadTransaction(); }
                catch (ControllerReplyException)
                {
                    if (++damaged >= DamagedReads) throw;
                    continue;
                }
                damaged = 0;
                if (record == null) yield break;
                string key = Hex(record);
                lock (raw.Sync)
                {
                    if (!seen.Add(key)) continue;
                    seenOrder.Enqueue(key);
                    if (seenOrder.Count > SeenRecords) seen.Remove(seenOrder.Dequeue());
                }
                yield return record;
            }
        }

        // --- doors ------------------------------------------------------------------

        /// <summary>Sets how long door <paramref name="door"/> (1-255) opens: <paramref name="valueB"/> * 256
        /// + <paramref name="valueA"/> seconds ((5, 0) is 5 s).</summary>
        public void SetDoorOpenTime(byte door, byte valueA, byte valueB) { Status("SetDoorOpenTime", () => raw.SetDoorOpenTime(door, valueA, valueB)); }

        /// <summary>Sets the open mode byte of door <paramref name="door"/> (1-255).</summary>
        public void SetDoorOpenMode(byte door, byte mode) { Flag("SetDoorOpenMode", () => raw.SetDoorOpenMode(door, mode)); }

        /// <summary>Keeps door <paramref name="door"/> (1-255) closed until ResumeDoorNormalNow.</summary>
        public void ForceCloseDoorNow(byte door) { Flag("ForceCloseDoorNow", () => raw.ForceCloseDoorNow(door), true); }

        /// <summary>Keeps door <paramref name="door"/> (1-255) open until ResumeDoorNormalNow.</summary>
        public void ForceOpenDoorNow(byte door) { Flag("ForceOpenDoorNow", () => raw.ForceOpenDoorNow(door), true); }

        /// <summary>The state of door <paramref name="door"/> (1-255).  Refused when the controller answers
        /// for no such door.</summary>
        public DoorState GetDoorStatus(byte door)
        {
            lock (raw.Sync)
            {
                DoorState? state = Exchange(() => raw.GetDoorStatus(door));
                if (state.HasValue) return state.Value;
                throw Failure("GetDoorStatus(" + door + ")");
            }
        }

        /// <summary>Opens door <paramref name="door"/> (1-255) now for its open time; <paramref name="valueA"/>
        /// and <paramref name="valueB"/> travel with the command.</summary>
        public void OpenDoorNow(byte door, byte valueA, byte valueB) { Flag("OpenDoorNow", () => raw.OpenDoorNow(door, valueA, valueB), true); }

        /// <summary>Ends a forced mode, an alarm or an opening of door <paramref name="door"/> (1-255).</summary>
        public void ResumeDoorNormalNow(byte door) { Flag("ResumeDoorNormalNow", () => raw.ResumeDoorNormalNow(door), true); }

        // --- time zones, tables, access rules --------------------------------------

        /// <summary>Downloads time zone <paramref name="zone"/> from <paramref name="minutes"/>: start, end,
        /// start, end, ... minutes of the day (0-1439, both ends' five-minute slots included).</summary>
        public void SendTimeZone(byte zone, params int[] minutes) { Status("SendTimeZone", () => raw.SendTimeZone(zone, minutes)); }

        /// <summary>Downloads time zone <paramref name="zone"/> from <paramref name="count"/> ranges in a
        /// VARIANT built by hand.</summary>
        public void SendTimeZone(byte zone, int count, VariantArray ranges) { Status("SendTimeZone", () => raw.SendTimeZone(zone, count, ranges)); }

        /// <summary>Sends the 11 bytes of a time table under <paramref name="tableNo"/>.</summary>
        public void SendTimeTable(byte tableNo, byte[] table) { Status("SendTimeTable", () => raw.SendTimeTable(tableNo, table)); }

        /// <summary>Sends one holiday entry, the four bytes in this order.</summary>
        public void SendHoliday(byte byte1, byte byte2, byte byte3, byte byte4) { Status("SendHoliday", () => raw.SendHoliday(byte1, byte2, byte3, byte4)); }

        /// <summary>Sends the 16 bytes of the PIN-disable table.</summary>
        public void SendPinDisableTimeTable(byte[] table) { Status("SendPinDisableTimeTable", () => raw.SendPinDisableTimeTable(table)); }

        /// <summary>Sends the 16-byte automatic door-open schedule.</summary>
        public void SendAutoOpenDoorTimeTable(byte[] schedule) { Flag("SendAutoOpenDoorTimeTable", () => raw.SendAutoOpenDoorTimeTable(schedule)); }

        /// <summary>Sends the 16-byte automatic force-close schedule.</summary>
        public void SendAutoForceCloseDoorTimeTable(byte[] schedule) { Flag("SendAutoForceCloseDoorTimeTable", () => raw.SendAutoForceCloseDoorTimeTable(schedule)); }

        /// <summary>Sends the anti-passback setting: <paramref name="value"/>, then the two parameters.</summary>
        public void SendAntiPassBack(ushort value, byte param1, byte param2) { Status("SendAntiPassBack", () => raw.SendAntiPassBack(value, param1, param2)); }

        /// <summary>Sends group <paramref name="groupNo"/> with its 16 group bits and 16-byte table, in two
        /// frames; refused when either half is.</summary>
        public void SendGroup(byte groupNo, ushort groupBits, byte[] table) { Status("SendGroup", () => raw.SendGroup(groupNo, groupBits, table), true); }

        /// <summary>true: the controller grants every card.</summary>
        public void SetAllowAnyCard(bool allow) { Flag("SetAllowAnyCard", () => raw.SetAllowAnyCard(allow)); }

        // --- device administration --------------------------------------------------

        /// <summary>Restarts the controller (doors back to normal; cards, tables, log and clock kept).</summary>
        public void ResetController() { Status("ResetController", raw.ResetController); }

        /// <summary>Opens the device-ID window (before SendSetDeviceID).</summary>
        public void BeginSetDeviceID() { Flag("BeginSetDeviceID", raw.BeginSetDeviceID); }

        /// <summary>Closes the device-ID window.</summary>
        public void EndSetDeviceID() { Flag("EndSetDeviceID", raw.EndSetDeviceID); }

        /// <summary>Writes the device ID (at most 8 characters, filled with blanks) of the controller at the
        /// current address; takes 2 seconds.</summary>
        public void SendSetDeviceID(byte valueA, byte valueB, string deviceId) { Status("SendSetDeviceID", () => raw.SendSetDeviceID(valueA, valueB, deviceId)); }

        /// <summary>Gives the controller named by <paramref name="deviceId"/> the address
        /// <paramref name="newControllerId"/>; takes 2 seconds.  This controller keeps its own address (set
        /// ControllerId afterwards).</summary>
        public void SendSetControllerID(byte newControllerId, string deviceId) { Status("SendSetControllerID", () => raw.SendSetControllerID(newControllerId, deviceId)); }

        /// <summary>Writes at most 16 characters (Latin-1) to the display, filled with blanks.</summary>
        public void SendSetLCDText(string text) { Status("SendSetLCDText", () => raw.SendSetLCDText(text)); }

        /// <summary>The seven 16-bit values of the controller's information block.</summary>
        public ushort[] GetControllerInfo()
        {
            lock (raw.Sync)
            {
                ushort[] info = Exchange(raw.GetControllerInfo);
                if (info != null) return info;
                throw Failure("GetControllerInfo");
            }
        }
    }
}
