// The few Win32 and C-runtime names the plug-in and the pipeline cache call,
// for builds that are not on Windows. Each behaves as the Windows original
// does in the ways our code relies on; see platform/src for the details.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

// These are fixed-width typedefs, so DWORD and ULONG stay 32 bits on systems where long is 64.
typedef uint32_t DWORD;
typedef int BOOL;
typedef unsigned int UINT;
typedef uint32_t ULONG;
typedef int32_t LONG;
// HRESULT is a signed 32-bit value, so the error codes below, such as E_FAIL, are negative and the
// two macros need only test the sign.
typedef int32_t HRESULT;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
// Pointers to incomplete structs make distinct handle types that cannot be mixed or dereferenced.
typedef struct sr_module* HMODULE;
typedef struct sr_security_attributes* LPSECURITY_ATTRIBUTES;
typedef int errno_t;

#define TRUE 1
#define FALSE 0
#define WINAPI
#define STDMETHODCALLTYPE

#define S_OK ((HRESULT)0)
#define E_ABORT ((HRESULT)0x80004004)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// All 32 bits are set, a value a real attribute set cannot take.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_NORMAL 0x80
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
// These are bit flags and may be ORed together.
#define MOVEFILE_REPLACE_EXISTING 0x1
#define MOVEFILE_WRITE_THROUGH 0x8
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4

#ifdef __cplusplus
extern "C" {
#endif

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetFileAttributesW(LPCWSTR path);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags);
BOOL DeleteFileW(LPCWSTR path);
DWORD GetLastError(void);
DWORD GetCurrentProcessId(void);
DWORD GetCurrentThreadId(void);
void OutputDebugStringA(LPCSTR text);

// These behave as in crt.cpp: opening a folder fails with EACCES, and _wremove never removes a
// folder.
FILE* _wfopen(const wchar_t* path, const wchar_t* mode);
errno_t _wfopen_s(FILE** stream, const wchar_t* path, const wchar_t* mode);
int _wremove(const wchar_t* path);
// Case folds only ASCII A–Z; a null argument returns INT_MAX and sets EINVAL.
int _stricmp(const char* a, const char* b);

#ifdef __cplusplus
}
#endif
