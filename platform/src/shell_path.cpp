// The shell's path trimming. '/' counts as a separator as well as '\', since
// paths that reach us from this file system use it.
#include <shlwapi.h>

namespace
{

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

} // namespace

extern "C" BOOL PathRemoveFileSpecW(LPWSTR path)
{
    if (!path)
        return FALSE;
    // A leading separator is a root ("\"), two are the start of a UNC name
    // ("\\server"); neither is ever removed.
    size_t cut = 0;
    if (is_separator(path[0]))
        cut = is_separator(path[1]) ? 2 : 1;
    for (size_t i = cut; path[i]; ++i)
    {
        if (is_separator(path[i]))
        {
            cut = i;
        }
        else if (path[i] == L':')
        {
            // A drive stays, with its root separator when it has one: "C:\".
            cut = i + 1;
            if (is_separator(path[i + 1]))
            {
                cut = i + 2;
                ++i;
            }
        }
    }
    if (!path[cut])
        return FALSE;
    path[cut] = L'\0';
    return TRUE;
}
