// Configuration text of the tunnel core: the line parser, the typed key binder, the
// client record `zvsd_clt_t` with its configuration sub-records, the loader (thirty
// sections, server-section merge) and the validation.
//
// Text format, one item per line:
//     [section_title]
//     key = value
// A line ends at '\n' (a '\r' stays in the last field). Fields are split at runs of
// blanks and tabs; a double quote toggles a state in which blanks do not split. Only the
// first three fields count (key, any word, value). '#' in column 1 starts a comment.
//
// Ownership: a record built by zvsd_clt_config_load owns every text, list, ACL table,
// interface set, forward-server table and HTTP proxy record reachable from it; release it
// as a whole with zvsd_clt_free (or only its configuration part with zvsd_clt_config_free).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// List nodes. Lists are doubly linked; the head's prev points at the last node so that
// appending and prepending are both constant-time. The last node's next is null.

typedef struct zv_text_s {
    struct zv_text_s *prev;
    struct zv_text_s *next;
    uint32_t len;  // bytes, without the terminating NUL
    char text[];   // len bytes and a NUL
} zv_text_t;

typedef struct zv_subnet_s {
    uint32_t addr;       // as written, network order
    uint32_t prefix;     // 0..32
    uint32_t network;    // addr & netmask(prefix), host order
    uint32_t broadcast;  // addr | ~netmask(prefix), host order
    struct zv_subnet_s *prev;
    struct zv_subnet_s *next;
} zv_subnet_t;

typedef struct zv_netmap_s {
    uint32_t net1;    // first address & netmask(prefix), network order
    uint32_t net2;    // second address & netmask(prefix), network order
    uint32_t prefix;  // both sides share it
    struct zv_netmap_s *prev;
    struct zv_netmap_s *next;
} zv_netmap_t;

// Address with prefix (`address` of the global blocks).
typedef struct zv_ipmask_s {
    uint32_t addr;    // network order
    uint32_t prefix;  // 0..32
} zv_ipmask_t;

// netmask(p), the p leading bits set in network order, is zv_netmask of base/zv_ipset.h.

// ---------------------------------------------------------------------------------------
// Sub-records of the client record.

typedef struct zvsd_cfg_global_s {
    uint8_t enabled;
    uint32_t userid;
    uint32_t groupid;
    uint32_t limit_fwd_up;
    uint32_t limit_fwd_down;
    uint32_t limit_saas_gp_up;
    uint32_t limit_saas_gp_down;
    uint32_t limit_p2p_up;
    uint32_t limit_p2p_down;
    uint32_t limit_total_up;
    uint32_t limit_total_down;
    char *tun_ifname;  // owned; "sdwan" by default in the SD-WAN block
    char *layer2_ifname;
    uint16_t tun_ifmtu;  // 1500 by default in the SD-WAN block
    uint8_t encrypt;
    uint8_t pretend;  // 0..9
    uint8_t autonat;
    uint8_t learn_route;
    uint8_t hotmodel;
    uint8_t saving_mode;
    uint16_t p2p_port;  // 0 or 1025..65000
    uint32_t p2p_host;  // network order
    uint32_t expires;   // absolute, same clock as [center] timestamp
    zv_ipmask_t address;
} zvsd_cfg_global_t;

// Probe and keepalive statistics of one forwarding-server link (kept by the session).
typedef struct zvsd_link_stats_s {
    struct {
        uint64_t sent_ms;
        uint32_t id;
        uint8_t valid;
    } slot[3];
    uint8_t slot_cursor;
    uint8_t bucket_cursor;
    struct {
        uint32_t sent;
        uint32_t acked;
        uint32_t rtt_sum;
    } bucket[4];
    uint32_t loss;
    uint32_t rtt;
} zvsd_link_stats_t;

enum { ZVSD_FWD_MAX = 4 };

typedef struct zvsd_fwd_entry_s {
    char *host;  // owned
    uint16_t port;
    int sock;  // probe socket, -1 when closed
    zvsd_link_stats_t stats;
} zvsd_fwd_entry_t;

// Forward-server (POP) table.
typedef struct zvsd_fwd_table_s {
    uint8_t count;     // used entries, 0..4
    uint8_t selected;  // index of the selected POP
    uint8_t failures;  // consecutive failures
    uint16_t flags;    // bit 0: a POP is selected (connected), bit 1: new selection requested
    zvsd_fwd_entry_t entry[ZVSD_FWD_MAX];
} zvsd_fwd_table_t;

enum { ZVSD_FWD_SELECTED = 1, ZVSD_FWD_RESELECT = 2 };

typedef struct zvsd_cfg_servers_s {
    zvsd_fwd_table_t *fwd;  // owned; created by the section's title
    char *forward_host;
    char *p2pcatd_host;
    char *report_host;
    char *saas_host;
    uint16_t forward_port;
    uint16_t p2pcatd_port;
    uint16_t report_port;
    uint16_t saas_port;
} zvsd_cfg_servers_t;

typedef struct zvsd_cfg_group_s {
    uint32_t groupid;
    uint32_t upstream[4];
    uint8_t framework;  // 0..4
    uint8_t allow_visavis;
    uint8_t allow_global;
    char *family;   // owned; consumed by the group framework parse
    void *members;  // member table, built and owned by the group module
    struct zvsd_cfg_group_s *prev;
    struct zvsd_cfg_group_s *next;
} zvsd_cfg_group_t;

enum { ZVSD_ACL_BUCKETS = 256 };

typedef struct zvsd_acl_uid_s {
    uint32_t uid;
    struct zvsd_acl_uid_s *bprev;  // bucket chain
    struct zvsd_acl_uid_s *bnext;
    struct zvsd_acl_uid_s *aprev;  // all entries
    struct zvsd_acl_uid_s *anext;
} zvsd_acl_uid_t;

typedef struct zvsd_cfg_acl_s {
    uint8_t enabled;
    uint8_t aclmode;
    zv_text_t *rules;
    zvsd_acl_uid_t *all;                       // every user-id entry (head->aprev = last)
    zvsd_acl_uid_t *bucket[ZVSD_ACL_BUCKETS];  // by zv_hash32(uid) & 0xff
    uint32_t nuids;
} zvsd_cfg_acl_t;

// True when uid is in the table's user-id set.
bool zvsd_acl_has_uid(const zvsd_cfg_acl_t *acl, uint32_t uid);

typedef struct zvsd_cfg_dnsfwd_s {
    char server[128];
    char port[24];
    struct zvsd_cfg_dnsfwd_s *prev;
    struct zvsd_cfg_dnsfwd_s *next;
} zvsd_cfg_dnsfwd_t;

enum { ZVSD_DOMAIN_MAX_ITEMS = 256, ZVSD_DOMAIN_MAX_ITEM_LEN = 255 };

typedef struct zvsd_cfg_domain_s {
    char zone[256];
    char host[1024];
    zv_text_t *values1;
    zv_text_t *values2;
    uint32_t nvalues1;
    uint32_t nvalues2;
    struct zvsd_cfg_domain_s *prev;
    struct zvsd_cfg_domain_s *next;
} zvsd_cfg_domain_t;

typedef struct zvsd_cfg_httpproxy_s {
    int32_t enabled;
    char *hash;    // owned
    char *config;  // owned
    uint32_t config_len;
} zvsd_cfg_httpproxy_t;

// Interface set (`[sdwan_interfaces]`); the queue-socket module works on it.
enum { ZVSD_QSOCK_MAX = 8 };

typedef struct zvsd_qsock_s {
    uint8_t mode;   // 0 default, 1 bind, 2 multiple interfaces
    uint8_t count;  // interfaces configured
    struct {
        char name[16];
        uint8_t weight;
    } iface[ZVSD_QSOCK_MAX];
    uint8_t nopen;
    uint8_t failures;
    uint8_t inuse;
    struct {
        int sock;  // -1 when closed
        uint32_t flags;
    } slot[ZVSD_QSOCK_MAX];
    uint32_t server_addr;  // network order
    uint16_t base_port;
    uint8_t current;
    uint8_t work[82];
} zvsd_qsock_t;

// ---------------------------------------------------------------------------------------
// The client record. The configuration part is filled by the loader; the runtime part
// belongs to the session modules that use it.

typedef struct zvsd_clt_s {
    // configuration part, in record order
    zvsd_cfg_global_t sdwan;
    zvsd_qsock_t *qsock;
    zvsd_cfg_acl_t *acl_user;
    zvsd_cfg_acl_t *acl_attr;
    zvsd_cfg_acl_t *acl_tap;
    zvsd_cfg_acl_t *acl_p2p;
    zvsd_cfg_group_t *groups;  // newest title first
    uint8_t dns_enabled;
    zvsd_cfg_dnsfwd_t *dnsfwd;   // newest first
    zvsd_cfg_domain_t *domains;  // newest first
    zv_netmap_t *netmap;         // newest first
    zv_text_t *viface;
    zv_subnet_t *subnet_extend;
    zv_subnet_t *subnet_exclude;
    char *country;
    char *province;
    zvsd_cfg_httpproxy_t *httpproxy;
    char *saas_ifname;  // [saas_qsock] ifnames
    uint32_t saas_areaid;
    uint8_t client_fast;
    uint8_t client_flow;
    zvsd_cfg_global_t saas;
    zv_text_t *saas_udomain_extend;
    zv_text_t *saas_udomain_exclude;
    zv_text_t *saas_usrc_ip;
    zv_text_t *saas_usrc_mac;
    zv_text_t *saas_udst_ip_extend;
    zv_text_t *saas_udst_ip_exclude;
    zvsd_cfg_servers_t server;
    zvsd_cfg_servers_t custom;  // empty after the merge
    uint32_t center_time;

    // runtime part (session modules add their state here)
    int main_sock;  // SD-WAN main socket to the forwarding server, -1 when closed
    int saas_sock;  // SaaS socket, -1 when closed
} zvsd_clt_t;

// A zeroed record with the runtime socket handles invalid (no configuration defaults).
zvsd_clt_t *zvsd_clt_new(void);
// Releases everything the configuration part owns and zeroes it (runtime part kept).
void zvsd_clt_config_free(zvsd_clt_t *clt);
// Releases the record as a whole.
void zvsd_clt_record_free(zvsd_clt_t *clt);

// ---------------------------------------------------------------------------------------
// Parser and binder.

// Section handler: title line (is_title set, f1 = title text) or key line (f1 = key,
// f2 = second field, value = third field). Returns true when the line was accepted.
typedef bool (*zv_cfg_handler_t)(void *target, bool is_title, const char *f1, const char *f2,
                                 const char *value);

typedef struct zv_cfg_section_s {
    const char *title;  // with brackets; null ends the table
    zv_cfg_handler_t handler;
} zv_cfg_section_t;

// Parses a NUL-terminated, writable text (cut in place). Lenient mode logs unusable lines
// and goes on; strict mode stops at the first error and returns false.
bool zv_config_parse(char *text, const zv_cfg_section_t *sections, void *target, bool lenient);

typedef enum zv_cfg_kind_e {
    ZV_CFG_NONE = 0,
    // integers; with count > 1 the value is a comma list of up to count numbers
    ZV_CFG_I8,
    ZV_CFG_I16,
    ZV_CFG_I32,
    ZV_CFG_I64,
    ZV_CFG_U8,
    ZV_CFG_U16,
    ZV_CFG_U32,
    ZV_CFG_U64,
    ZV_CFG_BYTES,     // count raw bytes copied from the value (rest zero-filled)
    ZV_CFG_HEXBYTES,  // count bytes from pairs of hex digits
    ZV_CFG_TEXT,      // char **: owned copy, previous copy released
    ZV_CFG_IPV4,      // uint32_t network order; not a dotted quad -> 0xffffffff
    ZV_CFG_IPMASK,    // zv_ipmask_t
    ZV_CFG_SUBNETS,   // zv_subnet_t **, appended
    ZV_CFG_NETMAPS,   // zv_netmap_t **, prepended
    ZV_CFG_TEXTS,     // zv_text_t **, appended
} zv_cfg_kind_t;

typedef struct zv_cfg_key_s {
    const char *name;  // null ends the table
    zv_cfg_kind_t kind;
    void *dest;
    uint32_t count;  // element count for integer arrays and byte kinds (0 means 1)
} zv_cfg_key_t;

// Binds value to the first key whose name equals key exactly. False for an unknown key,
// an unknown kind, or a value the kind refuses (the destination is then unchanged).
bool zv_config_bind(const zv_cfg_key_t *keys, const char *key, const char *value);

// Helpers of the binder, exposed for the tests.
uint64_t zv_cfg_number(const char *value);  // automatic base, truncation by the caller
uint32_t zv_cfg_ipv4(const char *value);    // network order; 0xffffffff when invalid
bool zv_cfg_ipmask(const char *value, zv_ipmask_t *out);

// List helpers (lists as described above).
zv_text_t *zv_text_new(const char *text, size_t len);
void zv_text_append(zv_text_t **head, zv_text_t *node);
void zv_text_list_free(zv_text_t **head);
uint32_t zv_text_list_count(const zv_text_t *head);
void zv_subnet_append(zv_subnet_t **head, zv_subnet_t *node);
zv_subnet_t *zv_subnet_new(uint32_t addr_net, uint32_t prefix);
void zv_subnet_list_free(zv_subnet_t **head);
void zv_netmap_list_free(zv_netmap_t **head);
void zvsd_fwd_table_free(zvsd_fwd_table_t *table);
void zvsd_cfg_acl_free(zvsd_cfg_acl_t *acl);
void zvsd_cfg_httpproxy_free(zvsd_cfg_httpproxy_t *proxy);
void zvsd_cfg_groups_free(zvsd_cfg_group_t **head);
void zvsd_cfg_dnsfwd_free(zvsd_cfg_dnsfwd_t **head);
void zvsd_cfg_domains_free(zvsd_cfg_domain_t **head);
void zvsd_cfg_servers_free(zvsd_cfg_servers_t *servers);

// ---------------------------------------------------------------------------------------
// Loader and validation.

// The thirty sections, in table order (null-terminated).
extern const zv_cfg_section_t zvsd_clt_sections[];

// Builds a fresh record from a text (defaults, lenient parse, group framework parse,
// server merge, validation). On false the caller releases the record.
bool zvsd_clt_config_load(char *text, zvsd_clt_t *clt);
// Validation with its messages; true when the record may be used.
bool zvsd_clt_config_check(zvsd_clt_t *clt);

// The group module's framework parse (reads and releases each group's family text and
// builds the member tables) and the release of a member table. The group module registers
// them when it is part of the program; until then the loader skips the step.
typedef struct zvsd_group_frame_ops_s {
    bool (*parse)(zvsd_clt_t *clt);
    void (*free)(void *frame);
} zvsd_group_frame_ops_t;
void zvsd_config_set_group_frame(const zvsd_group_frame_ops_t *ops);

#ifdef __cplusplus
}
#endif
