#pragma once

#include <QString>

// One value of an INI file, read afresh from disk at every call.
//
// Section and key names match without regard to case; the first matching section and the
// first matching key inside it win. Blanks and tabs around names and values are dropped, and
// one pair of matching quotes (" or ') around a value is removed. Lines without "=" and lines
// starting with ";" are skipped. A section heading is a name in square brackets; a line that
// starts with "[" but has no "]" is an ordinary line. The value ends at its first NUL character
// and is cut to its first 127 UTF-16 units.
//
// The file may be UTF-16 (LE or BE, with BOM), UTF-8 (with or without BOM) or, when its bytes
// are not valid UTF-8, GB18030. Lines end in CRLF, LF or CR.
//
// Returns the empty text for a missing or unreadable file, section or key, and for an empty
// value; it never fails and reports nothing.
QString profile_value(const QString& section, const QString& key, const QString& file);
