#pragma once
// Texts cross between the tool's wide strings (one UTF-16 unit per element) and the widgets.

#include <QString>
#include <string>

QString FromWide(const wchar_t* text);
QString FromWide(const std::wstring& text);
std::wstring ToWide(const QString& text);
