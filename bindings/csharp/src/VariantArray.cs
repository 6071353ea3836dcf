// An Automation VARIANT holding a one-dimensional SAFEARRAY, built by hand
// in unmanaged memory, for Native.SendTimeZone(byte, int, IntPtr) on a
// runtime that does not marshal an array in an object as a SAFEARRAY
// (mono on Linux).  The layout is Automation's: a VARIANT of 8 + 2 pointer
// sizes, the SAFEARRAY header with one bound, and the elements.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Virede
{
    /// <summary>An Automation VARIANT holding a one-dimensional SAFEARRAY of minutes, built in unmanaged
    /// memory, for Native.SendTimeZone(byte, int, IntPtr) where the runtime does not marshal an array as a
    /// SAFEARRAY (mono on Linux).</summary>
    public sealed class VariantArray : IDisposable
    {
        const short VtI2 = 2, VtI4 = 3, VtR4 = 4, VtR8 = 5, VtBstr = 8, VtBool = 11,
                    VtVariant = 12, VtI1 = 16, VtUI1 = 17, VtI8 = 20;
        const int VtArray = 0x2000;
        const short FadfHaveVartype = 0x0080, FadfBstr = 0x0100, FadfVariant = 0x0800;

        static readonly int VariantSize = 8 + 2 * IntPtr.Size;

        IntPtr variant, array, data;
        readonly List<IntPtr> strings = new List<IntPtr>();

        /// <summary>VT_ARRAY | VT_I4 with the values at indices 0 .. n-1.</summary>
        public VariantArray(int[] values) : this(values, 0) { }

        /// <summary>VT_ARRAY | VT_I4 with another lower bound (the library refuses a bound above 0).</summary>
        public VariantArray(int[] values, int lowerBound)
        {
            if (values == null) throw new ArgumentNullException("values");
            data = Alloc(Math.Max(1, values.Length) * 4);
            if (values.Length > 0) Marshal.Copy(values, 0, data, values.Length);
            Build(VtI4, 4, values.Length, lowerBound, FadfHaveVartype);
        }

        /// <summary>VT_ARRAY | VT_VARIANT, each element a VARIANT of its value: int, short, sbyte, byte,
        /// long, float, double, bool or string (VT_BSTR).</summary>
        public VariantArray(object[] values)
        {
            if (values == null) throw new ArgumentNullException("values");
            data = Alloc(Math.Max(1, values.Length) * VariantSize);
            for (int i = 0; i < values.Length; i++)
                WriteVariant(new IntPtr(data.ToInt64() + (long)i * VariantSize), values[i], i);
            Build(VtVariant, VariantSize, values.Length, 0, FadfVariant);
        }

        /// <summary>The VARIANT to pass.</summary>
        public IntPtr Pointer
        {
            get
            {
                if (variant == IntPtr.Zero) throw new ObjectDisposedException("VariantArray");
                return variant;
            }
        }

        static IntPtr Alloc(int size)
        {
            IntPtr p = Marshal.AllocHGlobal(size);
            for (int i = 0; i < size; i++) Marshal.WriteByte(p, i, 0);
            return p;
        }

        void Build(short elementType, int elementSize, int count, int lowerBound, short features)
        {
            int ptr = IntPtr.Size;
            int dataOffset = ptr == 8 ? 16 : 12;
            int boundOffset = dataOffset + ptr;
            array = Alloc(boundOffset + 8);
            Marshal.WriteInt16(array, 0, 1);                 // cDims
            Marshal.WriteInt16(array, 2, features);          // fFeatures
            Marshal.WriteInt32(array, 4, elementSize);       // cbElements
            Marshal.WriteInt32(array, 8, 0);                 // cLocks
            Marshal.WriteIntPtr(array, dataOffset, data);    // pvData
            Marshal.WriteInt32(array, boundOffset, count);   // rgsabound[0].cElements
            Marshal.WriteInt32(array, boundOffset + 4, lowerBound);
            variant = Alloc(VariantSize);
            Marshal.WriteInt16(variant, 0, (short)(VtArray | elementType));
            Marshal.WriteIntPtr(variant, 8, array);
        }

        void WriteVariant(IntPtr at, object value, int index)
        {
            if (value is int) { Set(at, VtI4); Marshal.WriteInt32(at, 8, (int)value); }
            else if (value is short) { Set(at, VtI2); Marshal.WriteInt16(at, 8, (short)value); }
            else if (value is sbyte) { Set(at, VtI1); Marshal.WriteByte(at, 8, (byte)(sbyte)value); }
            else if (value is byte) { Set(at, VtUI1); Marshal.WriteByte(at, 8, (byte)value); }
            else if (value is long) { Set(at, VtI8); Marshal.WriteInt64(at, 8, (long)value); }
            else if (value is float)
            {
                Set(at, VtR4);
                Marshal.WriteInt32(at, 8, BitConverter.ToInt32(BitConverter.GetBytes((float)value), 0));
            }
            else if (value is double)
            {
                Set(at, VtR8);
                Marshal.WriteInt64(at, 8, BitConverter.DoubleToInt64Bits((double)value));
            }
            else if (value is bool) { Set(at, VtBool); Marshal.WriteInt16(at, 8, (short)((bool)value ? -1 : 0)); }
            else if (value is string)
            {
                IntPtr bstr = Marshal.StringToBSTR((string)value);
                strings.Add(bstr);
                Set(at, VtBstr);
                Marshal.WriteIntPtr(at, 8, bstr);
            }
            else
                throw new ArgumentException(string.Format(
                    "element {0} ({1}) is no number or numeric text",
                    index, value == null ? "null" : value.GetType().Name), "values");
        }

        static void Set(IntPtr at, short vt) { Marshal.WriteInt16(at, 0, vt); }

        /// <summary>Frees the VARIANT and its SAFEARRAY.</summary>
        public void Dispose()
        {
            foreach (IntPtr s in strings) Marshal.FreeBSTR(s);
            strings.Clear();
            foreach (IntPtr p in new[] { variant, array, data })
                if (p != IntPtr.Zero) Marshal.FreeHGlobal(p);
            variant = array = data = IntPtr.Zero;
        }
    }
}
