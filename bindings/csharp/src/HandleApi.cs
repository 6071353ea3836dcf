// The library's handle API (virede_create, virede_destroy,
// virede_<Name>(handle, ...)), used by Controller.  Texts go as
// NUL-terminated single-byte arrays that Controller builds, so that they
// travel byte for byte on every platform.
using System;
using System.Runtime.InteropServices;

namespace Virede
{
    sealed class ControllerHandle : SafeHandle
    {
        ControllerHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            HandleApi.virede_destroy(handle);
            return true;
        }
    }

    static class HandleApi
    {
        const string L = Native.Library;
        const CallingConvention C = CallingConvention.StdCall;

        [DllImport(L, CallingConvention = C)] public static extern ControllerHandle virede_create();
        [DllImport(L, CallingConvention = C)] public static extern void virede_destroy(IntPtr h);

        [DllImport(L, CallingConvention = C)] public static extern int virede_About(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetCOM(ControllerHandle h, int number);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetCOMName(ControllerHandle h, byte[] name);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetConnectMethod(ControllerHandle h, byte method);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetControllerID(ControllerHandle h, byte id);
        [DllImport(L, CallingConvention = C)] public static extern byte virede_GetControllerID(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetHost(ControllerHandle h, byte[] host);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetHostPort(ControllerHandle h, ushort port);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetReadTimeOut(ControllerHandle h, int ms);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetRetrySleep(ControllerHandle h, int ms);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetRetryTime(ControllerHandle h, int count);
        [DllImport(L, CallingConvention = C)] public static extern int virede_Connect(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern void virede_Disconnect(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern void virede_DirectSend(ControllerHandle h, byte[] buffer, int count);
        [DllImport(L, CallingConvention = C)] public static extern int virede_DirectReceive(ControllerHandle h, [In, Out] byte[] buffer);
        [DllImport(L, CallingConvention = C)] public static extern void virede_SetTraceHandler(ControllerHandle h, Native.TraceHandler handler);

        [DllImport(L, CallingConvention = C)] public static extern int virede_GetCOM(ControllerHandle h, [In, Out] byte[] buffer, int size);
        [DllImport(L, CallingConvention = C)] public static extern byte virede_GetConnectMethod(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern int virede_GetHost(ControllerHandle h, [In, Out] byte[] buffer, int size);
        [DllImport(L, CallingConvention = C)] public static extern ushort virede_GetHostPort(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern int virede_GetReadTimeOut(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern int virede_GetRetrySleep(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern int virede_GetRetryTime(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern int virede_GetVersion(ControllerHandle h, [In, Out] byte[] buffer, int size);

        [DllImport(L, CallingConvention = C)] public static extern int virede_SendPCTime(ControllerHandle h);
        [DllImport(L, CallingConvention = C)]
        public static extern int virede_AddSortedCardA(ControllerHandle h, ushort listIndex, byte[] cardNo, byte[] value32,
                                                       byte useDates, int value16, byte[] startDate, byte[] endDate, byte altCode);
        [DllImport(L, CallingConvention = C)] public static extern int virede_AddSortedCardB(ControllerHandle h, ushort listIndex, byte[] record);
        [DllImport(L, CallingConvention = C)]
        public static extern int virede_AddUnSortedCardA(ControllerHandle h, byte[] cardNo, byte[] value32, byte useDates,
                                                         int value16, byte[] startDate, byte[] endDate);
        [DllImport(L, CallingConvention = C)] public static extern int virede_AddUnSortedCardB(ControllerHandle h, byte[] cardNo, byte[] record);
        [DllImport(L, CallingConvention = C)] public static extern int virede_ReadTransaction(ControllerHandle h, [In, Out] byte[] buffer);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SetDoorOpenTime(ControllerHandle h, byte door, byte a, byte b);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SetDoorOpenMode(ControllerHandle h, byte door, byte mode);
        [DllImport(L, CallingConvention = C)] public static extern int virede_ForceCloseDoorNow(ControllerHandle h, byte door);
        [DllImport(L, CallingConvention = C)] public static extern int virede_ForceOpenDoorNow(ControllerHandle h, byte door);
        [DllImport(L, CallingConvention = C)] public static extern int virede_GetDoorStatus(ControllerHandle h, byte door, ref byte status);
        [DllImport(L, CallingConvention = C)] public static extern int virede_OpenDoorNow(ControllerHandle h, byte door, byte a, byte b);
        [DllImport(L, CallingConvention = C)] public static extern int virede_ResumeDoorNormalNow(ControllerHandle h, byte door);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendTimeZone(ControllerHandle h, byte zone, int count, IntPtr ranges);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendTimeZoneMinutes(ControllerHandle h, byte zone, int count, int[] minutes);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendTimeTable(ControllerHandle h, byte tableNo, byte[] table);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendHoliday(ControllerHandle h, byte b1, byte b2, byte b3, byte b4);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendPinDisableTimeTable(ControllerHandle h, byte[] table);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendAntiPassBack(ControllerHandle h, ushort value, byte p1, byte p2);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendGroup(ControllerHandle h, int groupNo, int groupBits, byte[] table);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SetAllowAnyCard(ControllerHandle h, byte allow);
        [DllImport(L, CallingConvention = C)] public static extern int virede_ResetController(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendSetDeviceID(ControllerHandle h, byte a, byte b, byte[] deviceId);
        [DllImport(L, CallingConvention = C)] public static extern int virede_BeginSetDeviceID(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern int virede_EndSetDeviceID(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendSetControllerID(ControllerHandle h, int newId, byte[] deviceId);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendSetLCDText(ControllerHandle h, byte[] text);

        [DllImport(L, CallingConvention = C)] public static extern double virede_GetControllerDateTime(ControllerHandle h);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendSetSummerTime(ControllerHandle h, double first, double second);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendSetWinterTime(ControllerHandle h, double first, double second);
        [DllImport(L, CallingConvention = C)] public static extern int virede_GetControllerInfo(ControllerHandle h, [In, Out] ushort[] info);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendAutoOpenDoorTimeTable(ControllerHandle h, byte[] schedule, int count);
        [DllImport(L, CallingConvention = C)] public static extern int virede_SendAutoForceCloseDoorTimeTable(ControllerHandle h, byte[] schedule, int count);
    }
}
