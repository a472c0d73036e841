// The in-memory lists filled from web API replies, and their entry records.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

// Owned entries with a selection (-1 = none; reset whenever the list is cleared).
template <class T>
class InfoList {
public:
    int Count() const { return static_cast<int>(m_items.size()); }
    bool Valid(int i) const { return i >= 0 && i < Count(); }
    T *At(int i) { return Valid(i) ? m_items[i].get() : nullptr; }
    const T *At(int i) const { return Valid(i) ? m_items[i].get() : nullptr; }
    T *Selected() { return At(m_sel); }
    int Sel() const { return m_sel; }
    void Select(int i) { m_sel = Valid(i) ? i : -1; }
    void Clear() {
        m_items.clear();
        m_sel = -1;
    }
    T *Add() {
        m_items.push_back(std::make_unique<T>());
        return m_items.back().get();
    }
    void Reserve(size_t n) { m_items.reserve(n); }

private:
    std::vector<std::unique_ptr<T>> m_items;
    int m_sel = -1;
};

// One SD-WAN network of the account (`sdwan_list`).
struct SdwanEntry {
    int pos = 0;
    std::string create_time;
    std::string end_time;
    QString product_name;
    QString sdwan_name;
    std::string gwid;  // filled by GetGroupList
    std::string sdwan_id;
    int port = 0;
};

// One acceleration line of the account (`os_list`).
struct OsEntry {
    int pos = 0;
    std::string os_id;
    std::string gwid;  // filled by GetOsInfo
    QString name;      // display name, filled by GetOsInfo
    QString os_name;
    QString bandwidth = QStringLiteral("--");
    std::string local_ip;
    std::string saas_host;
};

// One member device of a group (`groupInfo`).
struct MemberEntry {
    int pos = 0;
    int state = -1;
    int flag = 0;
    std::string member_ip;
    QString member_remark;
    std::string extra;
    std::string type;
    int router_version = 0;  // a.b.c as a*1000000 + b*1000 + c
    int user_id = 0;
};

// One group of the selected network (`group_list`).
struct GroupEntry {
    int pos = 0;
    int state = -1;
    int flag = 0;
    QString group_name;
    std::string topology_type;
    std::string member_num;
    std::string group_id;
    InfoList<MemberEntry> members;
};

// One web application published in a network (`application/list`).
struct AppEntry {
    int pos = 0;
    std::string id;
    QString name;
    QString url;
};
