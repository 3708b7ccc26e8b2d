// Nodelist indexes of the six kinds the mailer reads, written byte by byte
// the way nodelist compilers lay them out, for a list of nodes: the
// nodelist text itself and each kind's index files. Header-only, so that
// unit tests, system tests and benchmarks share one builder.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace ndlfix {

struct Entry {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  std::string keyword;  // "", "Hub", "Host", "Pvt", "Point"
  std::string system, location, sysop, phone = "-Unpublished-", flags;
  std::string password;  // the nodex.dat password (kind 2)
  bool point_list = false;  // fdx kinds: the line lies in the point list
  bool no_line = false;     // fdx: reference without a line; gold: line number 0xFF

  uint64_t key() const {
    return (uint64_t(zone) << 48) | (uint64_t(net) << 32) | (uint64_t(node) << 16) | point;
  }
  std::string number() const { return std::to_string(point != 0 ? point : node); }
  // From the system-name field on.
  std::string tail() const { return system + "," + location + "," + sysop + "," + phone + ",300," + flags; }
  std::string line() const { return keyword + "," + number() + "," + tail(); }
};

inline void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char((v >> 8) & 0xFF);
}
inline void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}
inline void add16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
inline void add32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(data.data(), std::streamsize(data.size()));
}

inline std::vector<Entry> sorted(std::vector<Entry> e) {
  std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
  return e;
}

// The nodelist text (CR LF lines, a comment first); offsets[i] is where
// entry i's line starts, tails[i] where its system-name field starts.
struct ListText {
  std::string text;
  std::vector<uint32_t> offsets, tails;
};
inline ListText list_text(const std::vector<Entry>& e, bool points) {
  ListText t;
  t.text = ";A FidoNet nodelist for the tests\r\n";
  for (const Entry& x : e) {
    if (x.point_list != points) {
      t.offsets.push_back(0);
      t.tails.push_back(0);
      continue;
    }
    t.offsets.push_back(uint32_t(t.text.size()));
    t.tails.push_back(uint32_t(t.text.size() + x.keyword.size() + 1 + x.number().size() + 1));
    t.text += x.line() + "\r\n";
  }
  t.text += "\x1A";
  return t;
}

// ---- kinds 1 and 3: nodelist.fdx (741-byte pages of up to 32 entries) ----

struct FdxBuild {
  std::vector<std::string> pages;  // page p at p * 741; page 0 is the header's place
  const std::vector<Entry>* e;
  const std::vector<uint32_t>* refs;
  size_t fanout;

  uint32_t build(size_t lo, size_t hi) {  // entries [lo, hi)
    if (lo >= hi) return 0;
    uint32_t me = uint32_t(pages.size());
    pages.emplace_back(741, '\0');
    size_t n = hi - lo;
    std::vector<size_t> seps;
    if (n <= fanout) {
      for (size_t i = lo; i < hi; ++i) seps.push_back(i);
    } else {
      size_t k = fanout;
      for (size_t j = 1; j <= k; ++j) seps.push_back(lo + (n * j) / (k + 1));
    }
    std::vector<uint32_t> children;
    size_t from = lo;
    for (size_t s : seps) {
      children.push_back(n <= fanout ? 0 : build(from, s));
      from = s + 1;
    }
    children.push_back(n <= fanout ? 0 : build(from, hi));
    std::string& p = pages[me];
    p[0] = char(seps.size());
    put16(p, 1, children[0]);
    for (size_t k = 0; k < seps.size(); ++k) {
      size_t at = 1 + 23 * k;
      const Entry& x = (*e)[seps[k]];
      put32(p, at + 4, (*refs)[seps[k]]);
      put16(p, at + 8, children[k + 1]);
      const uint16_t key[4] = {x.zone, x.net, x.node, x.point};
      for (int w = 0; w < 4; ++w) {
        p[at + 13 + 2 * w] = char(key[w] >> 8);
        p[at + 14 + 2 * w] = char(key[w] & 0xFF);
      }
    }
    return me;
  }
};

// im: kind 3 (imnode.ctl, imnet.pvt/impoint.pvt), else kind 1. fanout:
// entries per page (at most 32).
inline void write_fdx(const std::string& dir, std::vector<Entry> entries, bool im = false, size_t fanout = 32) {
  entries = sorted(entries);
  ListText nl = list_text(entries, false), pl = list_text(entries, true);
  const char* pre = im ? "im" : "fd";
  write_file(dir + "nodelist.123", nl.text);
  write_file(dir + pre + "point.pvt", pl.text);
  write_file(dir + pre + "net.pvt", ";nothing\r\n");
  if (im) write_file(dir + "imnode.ctl", "; control\r\n");
  std::vector<uint32_t> refs;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& x = entries[i];
    if (x.no_line)
      refs.push_back(0x01000000u);
    else if (x.point_list)
      refs.push_back(0x20000000u | pl.tails[i]);
    else
      refs.push_back(nl.tails[i]);
  }
  FdxBuild b{{std::string(741, '\0')}, &entries, &refs, fanout};
  uint32_t root = b.build(0, entries.size());
  std::string out;
  for (const std::string& p : b.pages) out += p;
  put16(out, 8, root);
  std::memcpy(&out[257], "123", 3);
  write_file(dir + "nodelist.fdx", out);
}

// ---- kind 2: nodex.ndx, nodex.dat, nodex.dtp ----

inline std::string v7_pack(std::string text) {
  static const char alpha[] = " EANROSTILCHBDMUGPKYWFVJXZQ-'0123456789";
  while (text.size() % 3 != 0) text += ' ';
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    unsigned w = 0;
    for (int k = 0; k < 3; ++k) {
      const char* at = std::strchr(alpha, text[i + k]);
      unsigned idx = at != nullptr && text[i + k] != '\0' ? unsigned(at - alpha) : 0;
      w = w * 40 + idx;
    }
    add16(out, w);
  }
  return out;
}

inline std::string v7_text(const std::string& s) {
  std::string u;
  for (char c : s) {
    char up = char(std::toupper(static_cast<unsigned char>(c)));
    u += std::strchr(" EANROSTILCHBDMUGPKYWFVJXZQ-'0123456789", up) != nullptr && up != '\0' ? up : ' ';
  }
  return u;
}

struct V7Options {
  bool hex = true;       // the dat records carry the dtp offset
  uint16_t block = 512;  // block size of nodex.ndx
  size_t leaf_keys = 31, index_keys = 24;
};

inline void write_v7(const std::string& dir, std::vector<Entry> entries, const V7Options& o = {}) {
  entries = sorted(entries);
  // nodex.dtp: header {0, 0, 0, 3, 2}; a record's offset is its place
  // minus 3, minus 2 more when its dat byte 13 has bit 4 clear.
  std::string dtp("\0\0\0\3\2", 5), dat;
  std::vector<uint32_t> rec_offsets;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& x = entries[i];
    uint32_t at = uint32_t(dtp.size());
    std::string line = x.line();
    add16(dtp, uint32_t(line.size()));
    dtp += line;
    bool bit4 = i % 2 == 0;
    uint32_t hex = at - 3 - (bit4 ? 0 : 2);
    std::string t1 = v7_text(x.system.substr(0, 12)), t2 = v7_text(x.sysop), t3 = v7_text(x.location.substr(0, 9));
    char hx[9];
    std::snprintf(hx, sizeof hx, "%08X", hex);
    std::string unpacked = t1 + t2 + t3 + (o.hex ? std::string(hx) : std::string());
    std::string packed = v7_pack(unpacked);
    std::string fixed(22, '\0');
    fixed[13] = bit4 ? char(0x10) : char(0);
    fixed[15] = 3;  // a field that is skipped
    fixed[16] = char(x.password.size());
    fixed[17] = char(t1.size());
    fixed[18] = char(t2.size());
    fixed[19] = char(t3.size());
    fixed[20] = char(packed.size());
    rec_offsets.push_back(uint32_t(dat.size()));
    dat += fixed + "abc" + x.password + packed;
  }
  write_file(dir + "nodex.dtp", dtp);
  write_file(dir + "nodex.dat", dat);

  // Blocks: leaves, then index levels up to one root.
  std::vector<std::string> blocks{std::string(o.block, '\0')};  // block 0: the control block
  struct Child {
    uint32_t block;
    const Entry* first;
  };
  auto key_bytes = [](const Entry& x) {
    std::string k;
    add16(k, x.zone);
    add16(k, x.net);
    add16(k, x.node);
    if (x.point != 0) add16(k, x.point);
    return k;
  };
  std::vector<Child> level;
  for (size_t lo = 0; lo < entries.size(); lo += o.leaf_keys) {
    size_t hi = std::min(entries.size(), lo + o.leaf_keys);
    std::string b(o.block, '\0');
    put32(b, 0, 0xFFFFFFFFu);
    put16(b, 12, uint32_t(hi - lo));
    size_t keys_at = 16 + 8 * (hi - lo);
    for (size_t i = lo; i < hi; ++i) {
      std::string k = key_bytes(entries[i]);
      size_t e = 16 + 8 * (i - lo);
      put16(b, e, uint32_t(keys_at));
      put16(b, e + 2, uint32_t(k.size()));
      put32(b, e + 4, rec_offsets[i]);
      std::memcpy(&b[keys_at], k.data(), k.size());
      keys_at += k.size();
    }
    level.push_back({uint32_t(blocks.size()), &entries[lo]});
    blocks.push_back(b);
  }
  while (level.size() > 1) {
    std::vector<Child> up;
    // Children spread evenly, so that no index block is left with a
    // single child and no key.
    size_t groups = (level.size() + o.index_keys) / (o.index_keys + 1);
    for (size_t g = 0; g < groups; ++g) {
      size_t lo = level.size() * g / groups, hi = level.size() * (g + 1) / groups;
      std::string b(o.block, '\0');
      put32(b, 0, level[lo].block);
      put16(b, 12, uint32_t(hi - lo - 1));
      size_t keys_at = 16 + 12 * (hi - lo - 1);
      for (size_t i = lo + 1; i < hi; ++i) {
        std::string k = key_bytes(*level[i].first);
        size_t e = 16 + 12 * (i - lo - 1);
        put16(b, e, uint32_t(keys_at));
        put16(b, e + 2, uint32_t(k.size()));
        put32(b, e + 8, level[i].block);
        std::memcpy(&b[keys_at], k.data(), k.size());
        keys_at += k.size();
      }
      up.push_back({uint32_t(blocks.size()), level[lo].first});
      blocks.push_back(b);
    }
    level = up;
  }
  std::string ndx;
  for (const std::string& b : blocks) ndx += b;
  put16(ndx, 0, o.block);
  put32(ndx, 2, level.empty() ? 0 : level[0].block);
  write_file(dir + "nodex.ndx", ndx);
}

// ---- kind 4: nodelist.idx ----

// The nodes go into the list file "<dir>nodelist.<nnn>" of their zone
// (two files at most); the second file's name is written with a '+'.
inline void write_idx(const std::string& dir, std::vector<Entry> entries) {
  entries = sorted(entries);
  std::vector<uint16_t> zones;
  for (const Entry& x : entries)
    if (std::find(zones.begin(), zones.end(), x.zone) == zones.end()) zones.push_back(x.zone);
  std::vector<std::string> files, texts(zones.size());
  std::vector<uint32_t> line_at(entries.size());
  for (size_t z = 0; z < zones.size(); ++z) {
    files.push_back(dir + "nodelist.z" + std::to_string(zones[z]));
    texts[z] = ";zone list\r\n";
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t z = size_t(std::find(zones.begin(), zones.end(), entries[i].zone) - zones.begin());
    line_at[i] = uint32_t(texts[z].size());
    texts[z] += entries[i].line() + "\r\n";
  }
  for (size_t z = 0; z < zones.size(); ++z) write_file(files[z], texts[z]);
  std::string out;
  add16(out, uint32_t(files.size()));
  for (size_t z = 0; z < files.size(); ++z) {
    std::string name = (z == 1 ? "+" : "") + files[z];
    name.resize(80, '\0');
    out += name;
  }
  // Nets in order, each with its run of node records.
  std::vector<uint32_t> net_keys, first;
  for (size_t i = 0; i < entries.size(); ++i) {
    uint32_t k = (uint32_t(entries[i].zone) << 16) | entries[i].net;
    if (net_keys.empty() || net_keys.back() != k) {
      net_keys.push_back(k);
      first.push_back(uint32_t(i));
    }
  }
  add16(out, uint32_t(net_keys.size()));
  for (uint32_t k : net_keys) add32(out, k);
  size_t values_at = out.size();
  out.append(4 * net_keys.size(), '\0');
  for (size_t n = 0; n < net_keys.size(); ++n) {
    uint32_t file = uint32_t(std::find(zones.begin(), zones.end(), uint16_t(net_keys[n] >> 16)) - zones.begin());
    put32(out, values_at + 4 * n, (file << 24) | uint32_t(out.size()));
    size_t end = n + 1 < first.size() ? first[n + 1] : entries.size();
    for (size_t i = first[n]; i < end; ++i) {
      add32(out, (uint32_t(entries[i].node) << 16) | entries[i].point);
      add32(out, line_at[i]);
    }
  }
  write_file(dir + "nodelist.idx", out);
}

// ---- kind 5: nodeindx.sg and nodelist.sg ----

inline void write_sg(const std::string& dir, std::vector<Entry> entries) {
  std::string ix, sg = "SGHEADER";
  for (const Entry& x : entries) {
    add16(ix, x.zone);
    add16(ix, x.net);
    add16(ix, x.node);
    add16(ix, x.point);
    add32(ix, uint32_t(sg.size()));
    std::string rec(12, '\x7F');
    for (const std::string* s : {&x.sysop, &x.system, &x.phone, &x.location, &x.flags}) {
      rec += char(s->size());
      rec += *s;
    }
    add16(sg, uint32_t(rec.size()));
    sg += rec;
  }
  write_file(dir + "nodeindx.sg", ix);
  write_file(dir + "nodelist.sg", sg);
}

// ---- kind 6: goldnode.gxa, goldnode.gxn, goldnode.gxl ----

inline void write_gold(const std::string& dir, std::vector<Entry> entries) {
  entries = sorted(entries);
  ListText nl = list_text(entries, false);
  write_file(dir + "nodelist.gold", nl.text);
  write_file(dir + "goldnode.gxl", dir + "other.lst 12345\r\n" + dir + "nodelist.gold 67890\r\n");
  // Records in reverse order in gxn, so that gxa's mapping matters.
  size_t n = entries.size();
  std::string gxn(48 * n, '\0'), gxa;
  for (size_t i = 0; i < n; ++i) {
    size_t r = n - 1 - i;
    const Entry& x = entries[i];
    uint32_t line_no = x.no_line ? 0xFFu : 1u;
    put32(gxn, 48 * r, (line_no << 24) | nl.offsets[i]);
    put16(gxn, 48 * r + 4, x.zone);
    put16(gxn, 48 * r + 6, x.net);
    put16(gxn, 48 * r + 8, x.node);
    put16(gxn, 48 * r + 10, x.point);
    add32(gxa, uint32_t(r));
  }
  write_file(dir + "goldnode.gxn", gxn);
  write_file(dir + "goldnode.gxa", gxa);
}

// n nodes in nets 5000.. of zone 2, 100 nodes a net, each a binkp node.
inline std::vector<Entry> many(size_t n) {
  std::vector<Entry> e;
  for (size_t i = 0; i < n; ++i) {
    Entry x;
    x.zone = 2;
    x.net = uint16_t(5000 + i / 100);
    x.node = uint16_t(1 + i % 100);
    x.system = "n" + std::to_string(i) + ".example.org";
    x.location = "Somewhere";
    x.sysop = "Sysop_" + std::to_string(i);
    x.flags = "CM,IBN";
    e.push_back(x);
  }
  return e;
}

}  // namespace ndlfix
