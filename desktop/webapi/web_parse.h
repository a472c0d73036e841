// Parsing of web API replies into the InfoList records. Free of any transport so that
// it can be tested and fuzzed on its own. Nothing here throws; wrong types read as empty.
#pragma once

#include "InfoList.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace zvweb {

// Parses a reply text with the web API reader settings. cut_after_last_brace: the POST
// kinds drop whatever follows the last '}'. False with *err set on failure.
bool ParseReplyText(const std::string &text, bool cut_after_last_brace, Json::Value *root, std::string *err);

// Reads `errcode` (text or number, base 10). False when it is missing or not a number.
bool ReadErrcode(const Json::Value &root, int *code);

// A member read as text: strings as they are, numbers in decimal; anything else empty.
std::string JsonText(const Json::Value &obj, const char *key);
// The same, decoded from UTF-8 (invalid bytes become U+FFFD).
QString JsonWide(const Json::Value &obj, const char *key);
// A member read as a 32-bit integer from a number or a decimal text; def otherwise.
int JsonInt(const Json::Value &obj, const char *key, int def = 0);

// List parsing: when arr is an array the list is cleared and filled one entry per
// element, in order; otherwise the list is cleared and false returned.
bool ParseSdwanList(const Json::Value &arr, InfoList<SdwanEntry> *out);
bool ParseOsList(const Json::Value &arr, InfoList<OsEntry> *out);
bool ParseGroupList(const Json::Value &arr, InfoList<GroupEntry> *out);
bool ParseMemberList(const Json::Value &arr, InfoList<MemberEntry> *out);
bool ParseAppList(const Json::Value &arr, InfoList<AppEntry> *out);

// Line details of an osInfo reply's `data` into one line.
void ApplyOsInfo(const Json::Value &data, OsEntry *line);

// `router_version` as a*1000000 + b*1000 + c from the text up to its first blank;
// 0 for an empty or unreadable text or components out of range.
int RouterVersionNumber(const std::string &text);

// An HTTP Date header ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970 (UTC).
bool ParseHttpDate(const std::string &text, int64_t *utc);

// A text safe for a log line: at most max bytes, control and non-ASCII bytes as \xNN.
std::string LogSafe(const std::string &text, size_t max = 512);
// A secret or a phone number shortened for logs: first 3 and last 2 characters.
std::string Masked(const std::string &text);

}  // namespace zvweb
