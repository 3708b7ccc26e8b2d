// Archivers: the archive type of a file by its signature, unpacking received
// archives with the configured external unpacker, and the pack command of
// the send queue.
//
// External archivers never see a shell. Their argument vector is built
// from the configured command (split at blanks: the operator's words) and
// our own arguments, each of which stays one argument whatever it holds: a
// received file name is never split, never a redirection and never an
// option (a relative path that could start with '-' gets "./").
//
// A received archive is unpacked into a fresh private directory inside the
// destination. Only when the unpacker succeeded and the directory holds
// nothing but plain files and directories (checked with lstat: no
// symlinks, devices or pipes) are the files moved into the destination,
// without replacing anything there, and handed on; the archive is deleted
// only then. Several unpackers end with status 0 when they extracted
// nothing, so an archive whose unpacking produced no file is kept. Member
// names that the archive's headers show as absolute or climbing ("..")
// refuse the archive before the unpacker runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FileHandle;
struct NodeRecord;

// Archive type codes; they index GeneralConfig.unpack_cmds.
constexpr int ARC_UNKNOWN = 0;
constexpr int ARC_ZIP = 1;
constexpr int ARC_ARJ = 2;
constexpr int ARC_ARC = 3;
constexpr int ARC_RAR = 4;
constexpr int ARC_UC2 = 5;
constexpr int ARC_LZH = 6;
constexpr int ARC_ZOO = 7;
constexpr int ARC_SQZ = 8;
constexpr int ARC_GZIP = 9;
constexpr int ARC_COMPRESS = 10;
constexpr int ARC_TYPE_COUNT = 11;
constexpr int ARC_RECEIPT = 255;  // the native receipt file

// Longest member name the header walk takes (longer ones are cut).
constexpr size_t ARC_NAME_MAX = 511;

// Main-table messages.
constexpr uint32_t ARC_MSG_MEMBER = 0;       // %s: member handed on
constexpr uint32_t ARC_MSG_NO_COMMAND = 385;  // %s: no unpack command for the type
constexpr uint32_t ARC_MSG_FAILED = 386;      // %s, %i: unpacker failed, archive kept
constexpr uint32_t ARC_MSG_REFUSED = 697;     // %s, %s: archive refused (unsafe entry), kept

// The name of a type in messages ("Zip", "ARJ", ...); "" for codes without
// one (255 and codes above 10).
const char* arc_type_name(int type);

// The type of the data at the handle's current position (0 unknown); the
// position is restored. A type-2 packet header there is never taken for an
// archive (a packet from node 26 starts with 0x1A, the ARC signature).
int arc_detect(FileHandle* h);
// The same on a byte buffer (the bytes from the position on; a short buffer
// matches only the rows it holds).
int arc_detect_bytes(const uint8_t* data, size_t len);
// arc_detect on a file by path: 0 when it cannot be opened.
int arc_detect_path(const char* path);

// The member-header walk: calls fn with each member name as the type's
// header layout gives it, in archive order; stops at the end marker, the
// first short read or failed seek, or when fn returns non-zero. The number
// of names given, or -1 when the archive cannot be opened. Types without a
// layout (0, 5, 7, 9, 10, 255) give 0.
using ArcNameFn = int (*)(const char* name, void* arg);
int arc_walk_members(const char* archive, int type, ArcNameFn fn, void* arg);

// 1 when a member name is safe to extract under a directory: not empty,
// not absolute (also no drive letter or leading backslash), and no ".."
// component with either separator.
int arc_member_name_safe(const char* name);

// The default style of a type (0 none) and the style a configured value
// resolves to (0 none: not unpacked).
int arc_default_style(int type);
int arc_resolve_style(int type, int configured_style);

// An external program as argument vector and working directory.
struct ArcCommand {
  std::vector<std::string> argv;
  std::string cwd;         // empty: unchanged
  std::string stdin_path;  // empty: /dev/null
};

// Our own argument as the archiver must see it: a path that does not start
// with '/' gets "./" in front, so it can never be taken for an option.
std::string arc_path_arg(const char* path);
// The unpack command of a style (1-5) for the configured command, archive
// and destination directory ("*" stands for all members). false for an
// empty command or a style outside 1-5.
bool arc_build_unpack(const char* command, int style, const char* archive, const char* dest, ArcCommand* out);
// The pack command: command words, archive, then the switch character and
// the list-file path as one argument. A switch of '<' makes the list file
// the archiver's standard input (for "zip -@"); a blank or NUL switch
// passes the list path as an argument of its own.
bool arc_build_pack(const char* command, char switch_char, const char* archive, const char* list_file,
                    ArcCommand* out);
// Runs the command without a shell and waits: its exit status (0-255), or
// -1 when it could not be started or did not end normally. Standard output
// and error go to /dev/null; no descriptor of ours is inherited; the program
// runs with the calling thread's effective ids; the working directory is
// changed in the child only.
int arc_run(const ArcCommand& cmd);

// arc_unpack results.
constexpr int ARC_UNPACKED = 0;      // members handed on, archive deleted
constexpr int ARC_NOT_UNPACKED = 1;  // unknown type, no style, or no command: left alone
constexpr int ARC_FAILED = -1;       // unpacker failed or produced nothing: archive kept
constexpr int ARC_REFUSED = -2;      // unsafe member or entry: archive kept, nothing moved

// Unpacks a received archive into the destination (the sender's inbound
// directory) with the command GeneralConfig.unpack_cmds[type] and hands
// each member on (arc_dispatch_members).
int arc_unpack(const char* archive, const char* dest, int type, NodeRecord* sender);

// One extracted member, moved into the destination.
struct ArcMember {
  std::string path;  // where it lies now
  std::string name;  // its member name (last component)
};
// Hands each member on to received-file processing (without a duplicate
// check), logging message 0 with its name. The number handed on.
int arc_dispatch_members(const std::vector<ArcMember>& members, NodeRecord* sender);
// The hand-over of one member; tests and received-file processing replace
// it. The default is arc_member_arrived.
using ArcMemberFn = void (*)(const char* path, const char* name, NodeRecord* sender);
extern ArcMemberFn g_arc_member_fn;
// Received-file processing finishes each member here (inb_archive_member: a
// zeroed ReceivedFile of the sender with this path and name,
// inb_file_arrived with option 0x4).
void arc_member_arrived(const char* path, const char* name, NodeRecord* sender);

// Runs pack command `index` (0-based into GeneralConfig.pack_cmds) for the
// archive and the list file and waits: the exit status (0 success), -1 when
// the index has no command or the program could not run.
int arc_pack(int index, const char* archive, const char* list_file);
