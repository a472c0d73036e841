// libFuzzer target: web API reply text through the reader and every list parser.
#include "web_parse.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Each input runs through the reply reader and then every parser; return values are ignored, so
// only crashes and sanitizer reports count as findings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    Json::Value root;
    std::string err;
    // The lowest bit of the input length sets the reader's second argument, so both settings get
    // fuzzed without using input bytes; text the reader rejects ends the run here.
    if (!zvweb::ParseReplyText(text, size & 1, &root, &err)) return 0;
    int code = 0;
    zvweb::ReadErrcode(root, &code);
    const Json::Value &d = root.isObject() ? root["data"] : Json::Value::nullSingleton();
    InfoList<SdwanEntry> nets;
    InfoList<OsEntry> lines;
    InfoList<GroupEntry> groups;
    InfoList<MemberEntry> members;
    InfoList<AppEntry> apps;
    // When data is an object, each list parser gets its named member; otherwise it gets data
    // itself, so arrays, scalars and null reach the parsers too.
    zvweb::ParseSdwanList(d.isObject() ? d["sdwan_list"] : d, &nets);
    zvweb::ParseOsList(d.isObject() ? d["os_list"] : d, &lines);
    zvweb::ParseGroupList(d.isObject() ? d["group_list"] : d, &groups);
    zvweb::ParseMemberList(d, &members);
    zvweb::ParseAppList(d, &apps);
    OsEntry line;
    zvweb::ApplyOsInfo(d, &line);
    zvweb::JsonInt(d, "port");
    for (int i = 0; i < members.Count(); ++i) (void)members.At(i)->router_version;
    // Only the first 64 bytes go to the version and date parsers, which keeps those calls short on
    // large inputs.
    zvweb::RouterVersionNumber(text.substr(0, 64));
    int64_t t;
    zvweb::ParseHttpDate(text.substr(0, 64), &t);
    return 0;
}
