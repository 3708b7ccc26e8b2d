// A node table in memory for the tests of the queue and its users: records
// and index slots allocated the way the loader leaves them, published
// through g_cfg and g_node_index, and freed with everything hung on them.
#pragma once
#include <cstdlib>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"

struct TestNodeTable {
  NodeRecord* table = nullptr;
  NodeIndex* index = nullptr;
  unsigned capacity;
  unsigned count = 0;  // nodes added (g_cfg may be reset before the table goes)

  explicit TestNodeTable(unsigned cap = 8) : capacity(cap) {
    table = static_cast<NodeRecord*>(std::calloc(cap, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(cap, sizeof(NodeIndex)));
    g_cfg.nodes = table;
    g_cfg.node_count = 0;
    g_node_index = index;
  }
  ~TestNodeTable() {
    for (unsigned i = 0; i < count; ++i) {
      std::free(table[i].akas);
      std::free(table[i].send_link);
      std::free(table[i].name);
      for (NodeIndexSlot& slot : index[i].slots) std::free(slot.data);
    }
    std::free(table);
    std::free(index);
    g_node_index = nullptr;
    if (g_cfg.nodes == table) {
      g_cfg.nodes = nullptr;
      g_cfg.node_count = 0;
    }
  }
  TestNodeTable(const TestNodeTable&) = delete;
  TestNodeTable& operator=(const TestNodeTable&) = delete;

  // A node with one address; an e-mail node gets a zeroed MailLink.
  NodeRecord* add(const char* addr, uint8_t send_kind, uint32_t id) {
    NodeRecord& n = table[count++];
    g_cfg.node_count = count;
    n.akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    n.akas[0] = addr_parse(addr);
    n.aka_count = 1;
    n.node_id = id;
    n.link_kinds = send_kind;
    n.name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
    if (send_kind == LINK_MAIL) n.send_link = std::calloc(1, sizeof(MailLink));
    return &n;
  }
};
