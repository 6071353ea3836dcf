// Virede.Controller: one independent controller of the library's handle
// API, with .NET naming.  Many may be open at once; one Controller is used
// by one thread at a time (its calls are serialized by a lock).
using System;
using System.Collections.Generic;
using System.Text;

namespace Virede
{
    public enum ConnectMethod : byte { Serial = 0, Tcpip = 1, Modem = 2 }

    public enum DoorState : byte { Closed = 0, Open = 1, Forced = 2, Alarm = 3 }

    public enum TraceDirection { Sent = 0, Received = 1 }

    // A reply that is no valid value (a clock reply that is no real date).
    public class ControllerReplyException : Exception
    {
        public ControllerReplyException(string message) : base(message) { }
    }

    public sealed class Controller : IDisposable
    {
        // virede_GetControllerDateTime for a clock reply that is no real
        // date and time.
        const double NoDateTime = -657435.0 - 1.0;

        ControllerHandle handle;
        readonly object sync = new object();
        // Kept alive while the library may call it.
        Native.TraceHandler traceThunk;
        public bool IsTracing { get { return traceThunk != null; } }

        // A controller with the defaults of a freshly loaded library: serial
        // link on "COM1", address 1, UDP destination 127.0.0.1:1001.
        public Controller()
        {
            handle = HandleApi.virede_create();
            if (handle.IsInvalid) throw new OutOfMemoryException("virede_create gave no controller");
        }

        // The UDP link to host:port, waiting timeoutMs for each reply.
        public static Controller Udp(string host, int port, int timeoutMs = 1000, byte controllerId = 1)
        {
            var c = new Controller();
            try
            {
                c.ConnectMethod = ConnectMethod.Tcpip;
                c.Host = host;
                if (port < 0 || port > 65535) throw new ArgumentOutOfRangeException("port", port, "a UDP port is 0 to 65535");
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

        // The serial link on a device path ("/dev/ttyUSB0") or a name ("COM3").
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

        public void Dispose()
        {
            lock (sync)
            {
                if (handle != null && !handle.IsClosed)
                {
                    HandleApi.virede_Disconnect(handle);
                    handle.Dispose();
                }
                traceThunk = null;
            }
        }

        public bool IsDisposed { get { return handle == null || handle.IsClosed; } }

        ControllerHandle H
        {
            get
            {
                if (IsDisposed) throw new ObjectDisposedException("Virede.Controller");
                return handle;
            }
        }

        // --- argument conversion --------------------------------------------

        // A single-byte text, NUL-terminated, byte for byte (Latin-1).
        static byte[] Text(string name, string value, int limit = int.MaxValue)
        {
            if (value == null) throw new ArgumentNullException(name);
            if (value.Length > limit)
                throw new ArgumentException(string.Format("{0} is at most {1} characters long", name, limit), name);
            var bytes = new byte[value.Length + 1];
            for (int i = 0; i < value.Length; i++)
            {
                char ch = value[i];
                if (ch == '\0' || ch > '\u00FF')
                    throw new ArgumentException(string.Format("{0} holds a character that is no single byte (or NUL) at {1}", name, i), name);
                bytes[i] = (byte)ch;
            }
            return bytes;
        }

        static string FromBytes(byte[] buffer)
        {
            int n = Array.IndexOf(buffer, (byte)0);
            if (n < 0) n = buffer.Length;
            var sb = new StringBuilder(n);
            for (int i = 0; i < n; i++) sb.Append((char)buffer[i]);
            return sb.ToString();
        }

        delegate int TextGetter(ControllerHandle h, byte[] buffer, int size);

        string GetText(TextGetter getter)
        {
            lock (sync)
            {
                int size = getter(H, null, 0);
                var buffer = new byte[size + 1];
                getter(H, buffer, buffer.Length);
                return FromBytes(buffer);
            }
        }

        static byte[] Exactly(string name, byte[] value, int length)
        {
            if (value == null) throw new ArgumentNullException(name);
            if (value.Length != length)
                throw new ArgumentException(string.Format("{0} must be {1} bytes long, not {2}", name, length, value.Length), name);
            return value;
        }

        static byte[] CardDate(string name, DateTime? value, string fallback)
        {
            if (!value.HasValue) return Text(name, fallback);
            DateTime d = value.Value;
            if (d.Year < 2000 || d.Year > 2099)
                throw new ArgumentOutOfRangeException(name, d, "a card date lies in the years 2000 to 2099");
            return Text(name, string.Format("{0:D2}{1:D2}{2:D2}", d.Year - 2000, d.Month, d.Day));
        }

        static double DateTimeValue(DateTime value)
        {
            if (value.Kind == DateTimeKind.Utc) value = value.ToLocalTime();
            return value.ToOADate();
        }

        static byte[] CardNumber(uint cardNo)
        {
            return Text("cardNo", cardNo.ToString(System.Globalization.CultureInfo.InvariantCulture));
        }

        // Value32 goes from its byte at offset 3 down to 0: the value most
        // significant byte first.
        static byte[] Value32(uint value)
        {
            return new[] { (byte)value, (byte)(value >> 8), (byte)(value >> 16), (byte)(value >> 24) };
        }

        // --- settings ---------------------------------------------------------

        public string Com
        {
            get { return GetText(HandleApi.virede_GetCOM); }
            set { byte[] t = Text("Com", value); lock (sync) HandleApi.virede_SetCOMName(H, t); }
        }

        // Port name "COM<number>".
        public void SetCom(int number) { lock (sync) HandleApi.virede_SetCOM(H, number); }

        public ConnectMethod ConnectMethod
        {
            get { lock (sync) return (ConnectMethod)HandleApi.virede_GetConnectMethod(H); }
            set
            {
                if (value != ConnectMethod.Serial && value != ConnectMethod.Tcpip && value != ConnectMethod.Modem)
                    throw new ArgumentOutOfRangeException("value", value, "no link");
                lock (sync) HandleApi.virede_SetConnectMethod(H, (byte)value);
            }
        }

        // The address of the active link (each link keeps its own).
        public byte ControllerId
        {
            get { lock (sync) return HandleApi.virede_GetControllerID(H); }
            set { lock (sync) HandleApi.virede_SetControllerID(H, value); }
        }

        public string Host
        {
            get { return GetText(HandleApi.virede_GetHost); }
            set { byte[] t = Text("Host", value); lock (sync) HandleApi.virede_SetHost(H, t); }
        }

        public ushort HostPort
        {
            get { lock (sync) return HandleApi.virede_GetHostPort(H); }
            set { lock (sync) HandleApi.virede_SetHostPort(H, value); }
        }

        // UDP reply wait in milliseconds; 0 takes only a queued datagram, -2
        // waits without limit.
        public int ReadTimeOut
        {
            get { lock (sync) return HandleApi.virede_GetReadTimeOut(H); }
            set { lock (sync) HandleApi.virede_SetReadTimeOut(H, value); }
        }

        public int RetrySleep
        {
            get { lock (sync) return HandleApi.virede_GetRetrySleep(H); }
            set { lock (sync) HandleApi.virede_SetRetrySleep(H, value); }
        }

        public int RetryTime
        {
            get { lock (sync) return HandleApi.virede_GetRetryTime(H); }
            set { lock (sync) HandleApi.virede_SetRetryTime(H, value); }
        }

        public string Version { get { return GetText(HandleApi.virede_GetVersion); } }

        public int About() { lock (sync) return HandleApi.virede_About(H); }

        // --- the link -------------------------------------------------------------

        public bool Connect() { lock (sync) return HandleApi.virede_Connect(H) != 0; }

        public void Disconnect() { lock (sync) HandleApi.virede_Disconnect(H); }

        public void DirectSend(byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (data.Length == 0) throw new ArgumentException("data holds no byte", "data");
            lock (sync) HandleApi.virede_DirectSend(H, data, data.Length);
        }

        // One raw read (one datagram on UDP); empty when nothing came.
        public byte[] DirectReceive()
        {
            var buffer = new byte[Native.RawBufferSize];
            int n;
            lock (sync) n = HandleApi.virede_DirectReceive(H, buffer);
            n = Math.Max(0, Math.Min(n, buffer.Length));
            var result = new byte[n];
            Array.Copy(buffer, result, n);
            return result;
        }

        // Every frame sent and every reply read reach handler, on the calling
        // thread; null turns tracing off.
        public void SetTraceHandler(Action<TraceDirection, byte[]> handler)
        {
            lock (sync)
            {
                if (handler == null)
                {
                    HandleApi.virede_SetTraceHandler(H, null);
                    traceThunk = null;
                    return;
                }
                Native.TraceHandler thunk = (direction, bytes, count) =>
                {
                    var data = new byte[Math.Max(0, count)];
                    if (count > 0) System.Runtime.InteropServices.Marshal.Copy(bytes, data, 0, count);
                    try { handler((TraceDirection)direction, data); }
                    catch (Exception) { }  // nothing may leave a callback
                };
                HandleApi.virede_SetTraceHandler(H, thunk);
                traceThunk = thunk;
            }
        }

        // --- clock --------------------------------------------------------------

        public int SendPCTime() { lock (sync) return HandleApi.virede_SendPCTime(H); }

        // The controller's clock (local time).  No reply gives 2001-01-01
        // 00:00; a clock reply that is no real date and time throws
        // ControllerReplyException.
        public DateTime GetControllerDateTime()
        {
            double value;
            lock (sync) value = HandleApi.virede_GetControllerDateTime(H);
            if (value == NoDateTime)
                throw new ControllerReplyException("the controller's clock reply is no real date and time");
            return DateTime.FromOADate(value);
        }

        public int SendSetSummerTime(DateTime first, DateTime second)
        {
            lock (sync) return HandleApi.virede_SendSetSummerTime(H, DateTimeValue(first), DateTimeValue(second));
        }

        public int SendSetWinterTime(DateTime first, DateTime second)
        {
            lock (sync) return HandleApi.virede_SendSetWinterTime(H, DateTimeValue(first), DateTimeValue(second));
        }

        // --- cards ----------------------------------------------------------------

        // start and end: dates from 2000 to 2099; null keeps 2000-01-01 and
        // 2063-12-31.  1 for any 7-byte reply, 0 for another length, -1 for none.
        public int AddSortedCardA(ushort listIndex, uint cardNo, uint value32, ushort value16,
                                  DateTime? start = null, DateTime? end = null, bool altCode = false)
        {
            byte useDates = (byte)(start.HasValue || end.HasValue ? 1 : 0);
            byte[] s = CardDate("start", start, "000101"), e = CardDate("end", end, "631231");
            lock (sync)
                return HandleApi.virede_AddSortedCardA(H, listIndex, CardNumber(cardNo), Value32(value32), useDates,
                                                       value16, s, e, (byte)(altCode ? 1 : 0));
        }

        public int AddSortedCardB(ushort listIndex, byte[] record)
        {
            Exactly("record", record, Native.CardRecordSize);
            lock (sync) return HandleApi.virede_AddSortedCardB(H, listIndex, record);
        }

        public int AddUnSortedCardA(uint cardNo, uint value32, ushort value16, DateTime? start = null, DateTime? end = null)
        {
            byte useDates = (byte)(start.HasValue || end.HasValue ? 1 : 0);
            byte[] s = CardDate("start", start, "000101"), e = CardDate("end", end, "631231");
            lock (sync)
                return HandleApi.virede_AddUnSortedCardA(H, CardNumber(cardNo), Value32(value32), useDates, value16, s, e);
        }

        public int AddUnSortedCardB(uint cardNo, byte[] record)
        {
            Exactly("record", record, Native.CardRecordSize);
            lock (sync) return HandleApi.virede_AddUnSortedCardB(H, CardNumber(cardNo), record);
        }

        // --- transaction log ------------------------------------------------------

        // The next 14-byte record (acknowledged when it asks for it), or null.
        public byte[] ReadTransaction()
        {
            var buffer = new byte[Native.TransactionSize];
            lock (sync) return HandleApi.virede_ReadTransaction(H, buffer) == 1 ? buffer : null;
        }

        // The records of the log until the controller has none.
        public IEnumerable<byte[]> Transactions()
        {
            for (byte[] record = ReadTransaction(); record != null; record = ReadTransaction())
                yield return record;
        }

        // --- doors ------------------------------------------------------------------

        public int SetDoorOpenTime(byte door, byte valueA, byte valueB)
        {
            lock (sync) return HandleApi.virede_SetDoorOpenTime(H, door, valueA, valueB);
        }

        public bool SetDoorOpenMode(byte door, byte mode) { lock (sync) return HandleApi.virede_SetDoorOpenMode(H, door, mode) != 0; }

        public bool ForceCloseDoorNow(byte door) { lock (sync) return HandleApi.virede_ForceCloseDoorNow(H, door) != 0; }

        public bool ForceOpenDoorNow(byte door) { lock (sync) return HandleApi.virede_ForceOpenDoorNow(H, door) != 0; }

        // null when no valid reply for this door came.
        public DoorState? GetDoorStatus(byte door)
        {
            byte status = 0xFF;
            lock (sync)
                if (HandleApi.virede_GetDoorStatus(H, door, ref status) == 0) return null;
            return (DoorState)status;
        }

        public bool OpenDoorNow(byte door, byte valueA, byte valueB)
        {
            lock (sync) return HandleApi.virede_OpenDoorNow(H, door, valueA, valueB) != 0;
        }

        public bool ResumeDoorNormalNow(byte door) { lock (sync) return HandleApi.virede_ResumeDoorNormalNow(H, door) != 0; }

        // --- time zones, tables, access rules --------------------------------------

        // minutes: start, end, start, end, ... minutes of the day (0-1439).
        public int SendTimeZone(byte zone, params int[] minutes)
        {
            if (minutes == null) throw new ArgumentNullException("minutes");
            if (minutes.Length % 2 != 0) throw new ArgumentException("minutes come in (start, end) pairs", "minutes");
            for (int i = 0; i < minutes.Length; i++)
                if (minutes[i] < 0 || minutes[i] > 1439)
                    throw new ArgumentOutOfRangeException("minutes", minutes[i], string.Format("minutes[{0}] is no minute of the day (0-1439)", i));
            var copy = minutes.Length == 0 ? new int[1] : (int[])minutes.Clone();
            lock (sync) return HandleApi.virede_SendTimeZoneMinutes(H, zone, minutes.Length / 2, copy);
        }

        // The range list as a VARIANT built by hand (VariantArray).
        public int SendTimeZone(byte zone, int count, VariantArray ranges)
        {
            if (ranges == null) throw new ArgumentNullException("ranges");
            lock (sync) return HandleApi.virede_SendTimeZone(H, zone, count, ranges.Pointer);
        }

        public int SendTimeTable(byte tableNo, byte[] table)
        {
            Exactly("table", table, 11);
            lock (sync) return HandleApi.virede_SendTimeTable(H, tableNo, table);
        }

        public int SendHoliday(byte byte1, byte byte2, byte byte3, byte byte4)
        {
            lock (sync) return HandleApi.virede_SendHoliday(H, byte1, byte2, byte3, byte4);
        }

        public int SendPinDisableTimeTable(byte[] table)
        {
            Exactly("table", table, 16);
            lock (sync) return HandleApi.virede_SendPinDisableTimeTable(H, table);
        }

        public bool SendAutoOpenDoorTimeTable(byte[] schedule)
        {
            Exactly("schedule", schedule, 16);
            lock (sync) return HandleApi.virede_SendAutoOpenDoorTimeTable(H, schedule, schedule.Length) != 0;
        }

        public bool SendAutoForceCloseDoorTimeTable(byte[] schedule)
        {
            Exactly("schedule", schedule, 16);
            lock (sync) return HandleApi.virede_SendAutoForceCloseDoorTimeTable(H, schedule, schedule.Length) != 0;
        }

        public int SendAntiPassBack(ushort value, byte param1, byte param2)
        {
            lock (sync) return HandleApi.virede_SendAntiPassBack(H, value, param1, param2);
        }

        public int SendGroup(byte groupNo, ushort groupBits, byte[] table)
        {
            Exactly("table", table, 16);
            lock (sync) return HandleApi.virede_SendGroup(H, groupNo, groupBits, table);
        }

        public bool SetAllowAnyCard(bool allow) { lock (sync) return HandleApi.virede_SetAllowAnyCard(H, (byte)(allow ? 1 : 0)) != 0; }

        // --- device administration --------------------------------------------------

        public int ResetController() { lock (sync) return HandleApi.virede_ResetController(H); }

        public bool BeginSetDeviceID() { lock (sync) return HandleApi.virede_BeginSetDeviceID(H) != 0; }

        public bool EndSetDeviceID() { lock (sync) return HandleApi.virede_EndSetDeviceID(H) != 0; }

        // deviceId: at most 8 characters (filled with blanks); takes 2 seconds.
        public int SendSetDeviceID(byte valueA, byte valueB, string deviceId)
        {
            byte[] id = Text("deviceId", deviceId, 8);
            lock (sync) return HandleApi.virede_SendSetDeviceID(H, valueA, valueB, id);
        }

        // Takes 2 seconds; this controller keeps its address (set ControllerId
        // afterwards).
        public int SendSetControllerID(byte newControllerId, string deviceId)
        {
            byte[] id = Text("deviceId", deviceId, 8);
            lock (sync) return HandleApi.virede_SendSetControllerID(H, newControllerId, id);
        }

        // At most 16 characters (filled with blanks).
        public int SendSetLCDText(string text)
        {
            byte[] t = Text("text", text, 16);
            lock (sync) return HandleApi.virede_SendSetLCDText(H, t);
        }

        // The seven values of the information block, or null.
        public ushort[] GetControllerInfo()
        {
            var info = new ushort[7];
            lock (sync) return HandleApi.virede_GetControllerInfo(H, info) != 0 ? info : null;
        }
    }
}
