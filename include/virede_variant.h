/*
 * virede_variant.h - the OLE Automation VARIANT and SAFEARRAY that
 * SendTimeZone takes.
 *
 * On Windows these are the system's own types from <oaidl.h>; on other
 * systems the library defines structures with the same fields and the same
 * layout, so that a host can build a range list exactly as an Automation
 * client would.  Only what SendTimeZone reads is defined here.
 */
#ifndef VIREDE_VARIANT_H
#define VIREDE_VARIANT_H

#include <stdint.h>

#ifdef _WIN32
#include <oaidl.h>
typedef VARIANT VIREDE_VARIANT;
typedef SAFEARRAY VIREDE_SAFEARRAY;
#else

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t VIREDE_VARTYPE;

/* Variant types (the values of Automation's VARENUM). */
enum {
    VIREDE_VT_EMPTY = 0,
    VIREDE_VT_NULL = 1,
    VIREDE_VT_I2 = 2,
    VIREDE_VT_I4 = 3,
    VIREDE_VT_R4 = 4,
    VIREDE_VT_R8 = 5,
    VIREDE_VT_CY = 6,
    VIREDE_VT_DATE = 7,
    VIREDE_VT_BSTR = 8,
    VIREDE_VT_DISPATCH = 9,
    VIREDE_VT_ERROR = 10,
    VIREDE_VT_BOOL = 11,
    VIREDE_VT_VARIANT = 12,
    VIREDE_VT_UNKNOWN = 13,
    VIREDE_VT_DECIMAL = 14,
    VIREDE_VT_I1 = 16,
    VIREDE_VT_UI1 = 17,
    VIREDE_VT_UI2 = 18,
    VIREDE_VT_UI4 = 19,
    VIREDE_VT_I8 = 20,
    VIREDE_VT_UI8 = 21,
    VIREDE_VT_INT = 22,
    VIREDE_VT_UINT = 23,
    VIREDE_VT_ARRAY = 0x2000,
    VIREDE_VT_BYREF = 0x4000
};

/* SAFEARRAY feature flags that the reader looks at. */
enum { VIREDE_FADF_BSTR = 0x0100, VIREDE_FADF_VARIANT = 0x0800, VIREDE_FADF_HAVEVARTYPE = 0x0080 };

typedef struct VIREDE_SAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
} VIREDE_SAFEARRAYBOUND;

typedef struct VIREDE_SAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    void *pvData;
    VIREDE_SAFEARRAYBOUND rgsabound[1];
} VIREDE_SAFEARRAY;

/* A decimal: the 96-bit magnitude Hi32:Lo64 divided by 10^scale (0..28),
 * negative when sign is 0x80.  Held in a variant it fills the whole
 * variant (decVal), its wReserved standing where vt is. */
typedef struct VIREDE_DECIMAL {
    uint16_t wReserved;
    uint8_t scale;
    uint8_t sign;
    uint32_t Hi32;
    uint64_t Lo64;
} VIREDE_DECIMAL;

/* A BSTR points at UTF-16 code units, preceded by a 32-bit byte count. */
typedef uint16_t *VIREDE_BSTR;

typedef struct VIREDE_VARIANT {
    VIREDE_VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int64_t llVal;
        int32_t lVal;
        uint8_t bVal;
        int16_t iVal;
        float fltVal;
        double dblVal;
        int16_t boolVal;
        int32_t scode;
        int64_t cyVal; /* currency: value x 10000 */
        double date;
        VIREDE_BSTR bstrVal;
        int8_t cVal;
        uint16_t uiVal;
        uint32_t ulVal;
        uint64_t ullVal;
        int32_t intVal;
        uint32_t uintVal;
        VIREDE_SAFEARRAY *parray;
        VIREDE_SAFEARRAY **pparray;
        struct VIREDE_VARIANT *pvarVal;
        VIREDE_DECIMAL *pdecVal;
        void *byref;
        struct {
            void *pvRecord;
            void *pRecInfo;
        } brecVal;
    } u;
} VIREDE_VARIANT;

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif /* VIREDE_VARIANT_H */
