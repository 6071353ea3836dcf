// Virede.RawController: one independent controller of the library's handle
// API, with .NET naming and the library's own results (1 / 0 / -1, true /
// false, null).  Virede.Controller wraps it and raises exceptions instead;
// Controller.Raw gives this view.  One controller is used by one thread at
// a time (its calls are serialized by a lock).
using System;
using System.Collections.Generic;
using System.Text;

namespace Virede
{
    /// <summary>The link a controller uses.</summary>
    public enum ConnectMethod : byte
    {
        /// <summary>The serial line (19200 baud, 8N1).</summary>
        Serial = 0,
        /// <summary>UDP.</summary>
        Tcpip = 1,
        /// <summary>Keeps the current link.</summary>
        Modem = 2,
    }

    /// <summary>A door's state as GetDoorStatus gives it.</summary>
    public enum DoorState : byte
    {
        /// <summary>Closed, in normal mode.</summary>
        Closed = 0,
        /// <summary>Open for its open time.</summary>
        Open = 1,
        /// <summary>Forced open or forced closed.</summary>
        Forced = 2,
        /// <summary>In alarm.</summary>
        Alarm = 3,
    }

    /// <summary>The direction of a traced frame.</summary>
    public enum TraceDirection
    {
        /// <summary>A frame sent to the controller.</summary>
        Sent = 0,
        /// <summary>A reply read from the controller.</summary>
        Received = 1,
    }

    /// <summary>One controller of the library with the library's own results: 1 / 0 / -1 for the commands
    /// with such a result, true / false for the Boolean ones, null where a query got no valid reply.
    /// Reached through <see cref="Controller.Raw"/>.</summary>
    public sealed class RawController : IDisposable
    {
        // virede_GetControllerDateTime for a clock reply that is no real
        // date and time.
        const double NoDateTime = -657435.0 - 1.0;

        ControllerHandle handle;
        internal readonly object Sync = new object();
        // The binding's own trace: it keeps the reply bytes of the current
        // exchange (to tell a refusal from silence) and passes every frame
        // on to the user's handler.  Kept alive while the library may call it.
        readonly Native.TraceHandler traceThunk;
        Action<TraceDirection, byte[]> userTrace;
        byte[] received = new byte[0];

        /// <summary>True while a trace handler is set.</summary>
        public bool IsTracing { get { return userTrace != null; } }

        // The defaults of a freshly loaded library (serial link on "COM1",
        // address 1, UDP destination 127.0.0.1:1001) but a bounded UDP wait.
        internal RawController()
        {
            handle = HandleApi.virede_create();
            if (handle.IsInvalid) throw new OutOfMemoryException("virede_create gave no controller");
            traceThunk = (direction, bytes, count) =>
            {
                var data = new byte[Math.Max(0, count)];
                if (count > 0) System.Runtime.InteropServices.Marshal.Copy(bytes, data, 0, count);
                if (direction == (int)TraceDirection.Received && count > 0)
                {
                    // One exchange's replies; raw reads in between are kept
                    // only as far as they could matter (the last 1024 bytes).
                    int keep = Math.Min(received.Length, Math.Max(0, 1024 - data.Length));
                    var all = new byte[keep + data.Length];
                    Array.Copy(received, received.Length - keep, all, 0, keep);
                    Array.Copy(data, 0, all, keep, data.Length);
                    received = all;
                }
                var user = userTrace;
                if (user == null) return;
                try { user((TraceDirection)direction, data); }
                catch (Exception) { }  // nothing may leave a callback
            };
            HandleApi.virede_SetTraceHandler(handle, traceThunk);
            HandleApi.virede_SetReadTimeOut(handle, Controller.DefaultTimeoutMs);
        }

        // The reply bytes read since BeginExchange (call under Sync).
        internal void BeginExchange() { received = new byte[0]; }
        internal byte[] Received { get { return received; } }

        /// <summary>Closes the link and frees the controller; later calls throw ObjectDisposedException.
        /// Disposing twice does nothing.</summary>
        public void Dispose()
        {
            lock (Sync)
            {
                if (handle != null && !handle.IsClosed)
                {
                    HandleApi.virede_Disconnect(handle);
                    handle.Dispose();
                }
                userTrace = null;
            }
        }

        /// <summary>True after Dispose.</summary>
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
            lock (Sync)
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

        /// <summary>The serial port name: a device path ("/dev/ttyUSB0") or "COMn".</summary>
        public string Com
        {
            get { return GetText(HandleApi.virede_GetCOM); }
            set { byte[] t = Text("Com", value); lock (Sync) HandleApi.virede_SetCOMName(H, t); }
        }

        /// <summary>Port name "COM&lt;number&gt;".</summary>
        public void SetCom(int number) { lock (Sync) HandleApi.virede_SetCOM(H, number); }

        /// <summary>The active link.</summary>
        public ConnectMethod ConnectMethod
        {
            get { lock (Sync) return (ConnectMethod)HandleApi.virede_GetConnectMethod(H); }
            set
            {
                if (value != ConnectMethod.Serial && value != ConnectMethod.Tcpip && value != ConnectMethod.Modem)
                    throw new ArgumentOutOfRangeException("value", value, "no link");
                lock (Sync) HandleApi.virede_SetConnectMethod(H, (byte)value);
            }
        }

        /// <summary>The address of the active link (each link keeps its own).</summary>
        public byte ControllerId
        {
            get { lock (Sync) return HandleApi.virede_GetControllerID(H); }
            set { lock (Sync) HandleApi.virede_SetControllerID(H, value); }
        }

        /// <summary>The UDP destination's host name or IPv4 address.</summary>
        public string Host
        {
            get { return GetText(HandleApi.virede_GetHost); }
            set { byte[] t = Text("Host", value); lock (Sync) HandleApi.virede_SetHost(H, t); }
        }

        /// <summary>The UDP destination port.</summary>
        public ushort HostPort
        {
            get { lock (Sync) return HandleApi.virede_GetHostPort(H); }
            set { lock (Sync) HandleApi.virede_SetHostPort(H, value); }
        }

        /// <summary>UDP reply wait in milliseconds; 0 takes only a queued datagram, -2 waits without limit.</summary>
        public int ReadTimeOut
        {
            get { lock (Sync) return HandleApi.virede_GetReadTimeOut(H); }
            set { lock (Sync) HandleApi.virede_SetReadTimeOut(H, value); }
        }

        /// <summary>Serial link: milliseconds between two reads of a reply.</summary>
        public int RetrySleep
        {
            get { lock (Sync) return HandleApi.virede_GetRetrySleep(H); }
            set { lock (Sync) HandleApi.virede_SetRetrySleep(H, value); }
        }

        /// <summary>Serial link: reads of a reply before giving up.</summary>
        public int RetryTime
        {
            get { lock (Sync) return HandleApi.virede_GetRetryTime(H); }
            set { lock (Sync) HandleApi.virede_SetRetryTime(H, value); }
        }

        /// <summary>The component's version text ("1.0").</summary>
        public string Version { get { return GetText(HandleApi.virede_GetVersion); } }

        /// <summary>Shows the component's About box; gives its button id.</summary>
        public int About() { lock (Sync) return HandleApi.virede_About(H); }

        // --- the link -------------------------------------------------------------

        /// <summary>Opens the active link: true when it is open afterwards.</summary>
        public bool Connect() { lock (Sync) return HandleApi.virede_Connect(H) != 0; }

        /// <summary>Closes the active link (the next operation opens it again).</summary>
        public void Disconnect() { lock (Sync) HandleApi.virede_Disconnect(H); }

        /// <summary>Sends the bytes as they are, without a frame.</summary>
        public void DirectSend(byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (data.Length == 0) throw new ArgumentException("data holds no byte", "data");
            lock (Sync) HandleApi.virede_DirectSend(H, data, data.Length);
        }

        /// <summary>One raw read (one datagram on UDP); empty when nothing came.</summary>
        public byte[] DirectReceive()
        {
            var buffer = new byte[Native.RawBufferSize];
            int n;
            lock (Sync) n = HandleApi.virede_DirectReceive(H, buffer);
            n = Math.Max(0, Math.Min(n, buffer.Length));
            var result = new byte[n];
            Array.Copy(buffer, result, n);
            return result;
        }

        /// <summary>Every frame sent and every reply read reach <paramref name="handler"/>, on the calling
        /// thread; null turns tracing off.  An exception in the handler is dropped.</summary>
        public void SetTraceHandler(Action<TraceDirection, byte[]> handler)
        {
            lock (Sync)
            {
                if (IsDisposed) throw new ObjectDisposedException("Virede.Controller");
                userTrace = handler;
            }
        }

        // --- clock --------------------------------------------------------------

        /// <summary>Sets the controller's clock from the computer's: 1 accepted, 0 refused, -1 no valid reply.</summary>
        public int SendPCTime() { lock (Sync) return HandleApi.virede_SendPCTime(H); }

        /// <summary>The controller's clock (local time).  No reply gives 2001-01-01 00:00; a clock reply that is no real date and time throws ControllerReplyException.</summary>
        public DateTime GetControllerDateTime()
        {
            double value;
            lock (Sync) value = HandleApi.virede_GetControllerDateTime(H);
            if (value == NoDateTime)
                throw new ControllerReplyException("the controller's clock reply is no real date and time");
            return DateTime.FromOADate(value);
        }

        /// <summary>Sends the summer-time change (local times; the minute counts): 1 / 0 / -1.</summary>
        public int SendSetSummerTime(DateTime first, DateTime second)
        {
            lock (Sync) return HandleApi.virede_SendSetSummerTime(H, DateTimeValue(first), DateTimeValue(second));
        }

        /// <summary>Sends the winter-time change (local times; the minute counts): 1 / 0 / -1.</summary>
        public int SendSetWinterTime(DateTime first, DateTime second)
        {
            lock (Sync) return HandleApi.virede_SendSetWinterTime(H, DateTimeValue(first), DateTimeValue(second));
        }

        // --- cards ----------------------------------------------------------------

        /// <summary>start and end: dates from 2000 to 2099; null keeps 2000-01-01 and 2063-12-31.  1 for any 7-byte reply, 0 for another length, -1 for none.</summary>
        public int AddSortedCardA(ushort listIndex, uint cardNo, uint value32, ushort value16,
                                  DateTime? start = null, DateTime? end = null, bool altCode = false)
        {
            byte useDates = (byte)(start.HasValue || end.HasValue ? 1 : 0);
            byte[] s = CardDate("start", start, "000101"), e = CardDate("end", end, "631231");
            lock (Sync)
                return HandleApi.virede_AddSortedCardA(H, listIndex, CardNumber(cardNo), Value32(value32), useDates,
                                                       value16, s, e, (byte)(altCode ? 1 : 0));
        }

        /// <summary>Places a host-built 20-byte record at listIndex of the sorted list (bytes 19 down to 4 are sent): 1 for any 7-byte reply, 0 for another length, -1 for none.</summary>
        public int AddSortedCardB(ushort listIndex, byte[] record)
        {
            Exactly("record", record, Native.CardRecordSize);
            lock (Sync) return HandleApi.virede_AddSortedCardB(H, listIndex, record);
        }

        /// <summary>Appends a card to the unsorted list; as AddSortedCardA.</summary>
        public int AddUnSortedCardA(uint cardNo, uint value32, ushort value16, DateTime? start = null, DateTime? end = null)
        {
            byte useDates = (byte)(start.HasValue || end.HasValue ? 1 : 0);
            byte[] s = CardDate("start", start, "000101"), e = CardDate("end", end, "631231");
            lock (Sync)
                return HandleApi.virede_AddUnSortedCardA(H, CardNumber(cardNo), Value32(value32), useDates, value16, s, e);
        }

        /// <summary>Appends a host-built 20-byte record with card number cardNo to the unsorted list; as AddSortedCardB.</summary>
        public int AddUnSortedCardB(uint cardNo, byte[] record)
        {
            Exactly("record", record, Native.CardRecordSize);
            lock (Sync) return HandleApi.virede_AddUnSortedCardB(H, CardNumber(cardNo), record);
        }

        // --- transaction log ------------------------------------------------------

        /// <summary>The next 14-byte record (acknowledged when it asks for it), or null.</summary>
        public byte[] ReadTransaction()
        {
            var buffer = new byte[Native.TransactionSize];
            lock (Sync) return HandleApi.virede_ReadTransaction(H, buffer) == 1 ? buffer : null;
        }

        /// <summary>The records of the log until the controller has none.</summary>
        public IEnumerable<byte[]> Transactions()
        {
            for (byte[] record = ReadTransaction(); record != null; record = ReadTransaction())
                yield return record;
        }

        // --- doors ------------------------------------------------------------------

        /// <summary>Sets how long the door (1-255) opens: valueB * 256 + valueA seconds ((5, 0) is 5 s): 1 / 0 / -1.</summary>
        public int SetDoorOpenTime(byte door, byte valueA, byte valueB)
        {
            lock (Sync) return HandleApi.virede_SetDoorOpenTime(H, door, valueA, valueB);
        }

        /// <summary>Sets the open mode byte of the door: true when accepted.</summary>
        public bool SetDoorOpenMode(byte door, byte mode) { lock (Sync) return HandleApi.virede_SetDoorOpenMode(H, door, mode) != 0; }

        /// <summary>Keeps the door closed until ResumeDoorNormalNow: true for any 7-byte reply.</summary>
        public bool ForceCloseDoorNow(byte door) { lock (Sync) return HandleApi.virede_ForceCloseDoorNow(H, door) != 0; }

        /// <summary>Keeps the door open until ResumeDoorNormalNow: true for any 7-byte reply.</summary>
        public bool ForceOpenDoorNow(byte door) { lock (Sync) return HandleApi.virede_ForceOpenDoorNow(H, door) != 0; }

        /// <summary>null when no valid reply for this door came.</summary>
        public DoorState? GetDoorStatus(byte door)
        {
            byte status = 0xFF;
            lock (Sync)
                if (HandleApi.virede_GetDoorStatus(H, door, ref status) == 0) return null;
            return (DoorState)status;
        }

        /// <summary>Opens the door (1-255) now for its open time; valueA and valueB travel with the command: true for any 7-byte reply.</summary>
        public bool OpenDoorNow(byte door, byte valueA, byte valueB)
        {
            lock (Sync) return HandleApi.virede_OpenDoorNow(H, door, valueA, valueB) != 0;
        }

        /// <summary>Ends a forced mode, an alarm or an opening of the door: true for any 7-byte reply.</summary>
        public bool ResumeDoorNormalNow(byte door) { lock (Sync) return HandleApi.virede_ResumeDoorNormalNow(H, door) != 0; }

        // --- time zones, tables, access rules --------------------------------------

        /// <summary>minutes: start, end, start, end, ... minutes of the day (0-1439).</summary>
        public int SendTimeZone(byte zone, params int[] minutes)
        {
            if (minutes == null) throw new ArgumentNullException("minutes");
            if (minutes.Length % 2 != 0) throw new ArgumentException("minutes come in (start, end) pairs", "minutes");
            for (int i = 0; i < minutes.Length; i++)
                if (minutes[i] < 0 || minutes[i] > 1439)
                    throw new ArgumentOutOfRangeException("minutes", minutes[i], string.Format("minutes[{0}] is no minute of the day (0-1439)", i));
            var copy = minutes.Length == 0 ? new int[1] : (int[])minutes.Clone();
            lock (Sync) return HandleApi.virede_SendTimeZoneMinutes(H, zone, minutes.Length / 2, copy);
        }

        /// <summary>The range list as a VARIANT built by hand (VariantArray).</summary>
        public int SendTimeZone(byte zone, int count, VariantArray ranges)
        {
            if (ranges == null) throw new ArgumentNullException("ranges");
            lock (Sync) return HandleApi.virede_SendTimeZone(H, zone, count, ranges.Pointer);
        }

        /// <summary>Sends the 11 bytes of a time table under tableNo: 1 / 0 / -1.</summary>
        public int SendTimeTable(byte tableNo, byte[] table)
        {
            Exactly("table", table, 11);
            lock (Sync) return HandleApi.virede_SendTimeTable(H, tableNo, table);
        }

        /// <summary>Sends one holiday entry, the four bytes in this order: 1 / 0 / -1.</summary>
        public int SendHoliday(byte byte1, byte byte2, byte byte3, byte byte4)
        {
            lock (Sync) return HandleApi.virede_SendHoliday(H, byte1, byte2, byte3, byte4);
        }

        /// <summary>Sends the 16 bytes of the PIN-disable table: 1 / 0 / -1.</summary>
        public int SendPinDisableTimeTable(byte[] table)
        {
            Exactly("table", table, 16);
            lock (Sync) return HandleApi.virede_SendPinDisableTimeTable(H, table);
        }

        /// <summary>Sends the 16-byte automatic door-open schedule: true when accepted.</summary>
        public bool SendAutoOpenDoorTimeTable(byte[] schedule)
        {
            Exactly("schedule", schedule, 16);
            lock (Sync) return HandleApi.virede_SendAutoOpenDoorTimeTable(H, schedule, schedule.Length) != 0;
        }

        /// <summary>Sends the 16-byte automatic force-close schedule: true when accepted.</summary>
        public bool SendAutoForceCloseDoorTimeTable(byte[] schedule)
        {
            Exactly("schedule", schedule, 16);
            lock (Sync) return HandleApi.virede_SendAutoForceCloseDoorTimeTable(H, schedule, schedule.Length) != 0;
        }

        /// <summary>Sends the anti-passback setting (value, then the two parameters): 1 / 0 / -1.</summary>
        public int SendAntiPassBack(ushort value, byte param1, byte param2)
        {
            lock (Sync) return HandleApi.virede_SendAntiPassBack(H, value, param1, param2);
        }

        /// <summary>Sends group groupNo with its 16 group bits and 16-byte table, in two frames: 1 for any 7-byte replies, 0 for another length, -1 for none.</summary>
        public int SendGroup(byte groupNo, ushort groupBits, byte[] table)
        {
            Exactly("table", table, 16);
            lock (Sync) return HandleApi.virede_SendGroup(H, groupNo, groupBits, table);
        }

        /// <summary>true: the controller grants every card; gives true when accepted.</summary>
        public bool SetAllowAnyCard(bool allow) { lock (Sync) return HandleApi.virede_SetAllowAnyCard(H, (byte)(allow ? 1 : 0)) != 0; }

        // --- device administration --------------------------------------------------

        /// <summary>Restarts the controller (doors back to normal; cards, tables, log and clock kept): 1 / 0 / -1.</summary>
        public int ResetController() { lock (Sync) return HandleApi.virede_ResetController(H); }

        /// <summary>Opens the device-ID window: true when accepted.</summary>
        public bool BeginSetDeviceID() { lock (Sync) return HandleApi.virede_BeginSetDeviceID(H) != 0; }

        /// <summary>Closes the device-ID window: true when accepted.</summary>
        public bool EndSetDeviceID() { lock (Sync) return HandleApi.virede_EndSetDeviceID(H) != 0; }

        /// <summary>deviceId: at most 8 characters (filled with blanks); takes 2 seconds.</summary>
        public int SendSetDeviceID(byte valueA, byte valueB, string deviceId)
        {
            byte[] id = Text("deviceId", deviceId, 8);
            lock (Sync) return HandleApi.virede_SendSetDeviceID(H, valueA, valueB, id);
        }

        /// <summary>Takes 2 seconds; this controller keeps its address (set ControllerId afterwards).</summary>
        public int SendSetControllerID(byte newControllerId, string deviceId)
        {
            byte[] id = Text("deviceId", deviceId, 8);
            lock (Sync) return HandleApi.virede_SendSetControllerID(H, newControllerId, id);
        }

        /// <summary>At most 16 characters (filled with blanks).</summary>
        public int SendSetLCDText(string text)
        {
            byte[] t = Text("text", text, 16);
            lock (Sync) return HandleApi.virede_SendSetLCDText(H, t);
        }

        /// <summary>The seven values of the information block, or null.</summary>
        public ushort[] GetControllerInfo()
        {
            var info = new ushort[7];
            lock (Sync) return HandleApi.virede_GetControllerInfo(H, info) != 0 ? info : null;
        }
    }
}
