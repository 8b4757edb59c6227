/*
 * Serves an in-memory file system through FUSE that can drop whatever was not flushed, as a power
 * cut would. Requests change the live maps, the sync calls copy them to the stored ones, and a cut
 * puts the stored state back and mounts again. The FUSE threads and the test's thread share one
 * State under one mutex; through it the test can also stall, slow, hold or refuse requests.
 * Unmounting first lets go of what is held up, because it waits for the loop to end. Built without
 * libfuse3, the calls do nothing and a reason is kept.
 */
#include "support/cut_fs.hpp"

#include "platform/mounts.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifdef HOLVEX_HAVE_FUSE3
// Must come before the include: libfuse's header picks the callback signatures by it.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#endif

namespace holvex::test {

// The two counts overlap: a new file with unflushed bytes is in both.
std::string CutFs::Lost::describe() const {
  if (names == 0 && contents == 0) return "nothing";
  return fmt::format("{} name(s), {} file(s)' unflushed bytes ({} bytes)", names, contents, bytes);
}

#ifndef HOLVEX_HAVE_FUSE3

struct CutFs::State {};
CutFs::CutFs(std::filesystem::path mount_point) : mount_(std::move(mount_point)) {
  why_ = "built without libfuse3 (libfuse3-dev)";
}
CutFs::~CutFs() = default;
CutFs::Lost CutFs::cut() { return {}; }
void CutFs::stall_opens(bool) {}
std::size_t CutFs::stalled_opens() const { return 0; }
void CutFs::stall_statfs(bool) {}
std::size_t CutFs::stalled_statfs() const { return 0; }
void CutFs::stall_listings(bool) {}
std::size_t CutFs::stalled_listings() const { return 0; }
void CutFs::stall_writes(bool) {}
std::size_t CutFs::stalled_writes() const { return 0; }
void CutFs::stall_reads(bool) {}
std::size_t CutFs::stalled_reads() const { return 0; }
void CutFs::pace_reads(std::chrono::milliseconds) {}
void CutFs::stall_lookups(bool) {}
std::size_t CutFs::stalled_lookups() const { return 0; }
void CutFs::refuse_nonblocking_reads(bool) {}
std::size_t CutFs::refused_reads() const { return 0; }
void CutFs::hold_read(const std::string&, std::uint64_t) {}
bool CutFs::read_held() const { return false; }
void CutFs::release_read() {}
void CutFs::start() {}
void CutFs::stop() {}

#else

namespace {

// A folder maps names to node numbers, so two hard links are two entries with one number. The map
// is sorted, so listings come out in name order. A file's bytes are kept apart, under the same
// number.
struct Node {
  bool dir = false;
  mode_t mode = 0644;
  struct timespec mtime{};
  std::map<std::string, std::uint64_t> entries;  // a folder's names
};

struct timespec now_ts() {
  struct timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

}  // namespace

// mu guards the maps, flags and counters. Three conditions go with it: idle for a cut waiting for
// running requests, unstalled for requests held up by the test, and loop_end for the unmount.
struct CutFs::State {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t in_flight = 0;
  // What the system sees and what is on the storage: the names and attributes, and the files'
  // bytes apart, so that a commit of the names copies no bytes.
  std::unordered_map<std::uint64_t, Node> live, stored;
  std::unordered_map<std::uint64_t, std::string> live_data, stored_data;
  // Number 1 is the root and 0 means "no node", so new nodes start at 2.
  std::uint64_t next_ino = 2;
  bool stall_opens = false;
  std::size_t stalled = 0;
  bool stall_statfs = false;
  std::size_t stalled_statfs = 0;
  bool stall_listings = false;
  std::size_t stalled_listings = 0;
  bool stall_writes = false;
  std::size_t stalled_writes = 0;
  bool stall_reads = false;
  std::size_t stalled_reads = 0;
  std::chrono::milliseconds read_pace{0};
  bool stall_lookups = false;
  std::size_t stalled_lookups = 0;
  bool refuse_nonblocking_reads = false;
  std::size_t refused_reads = 0;
  std::string hold_path;  // the read to hold, while not empty
  std::uint64_t hold_from = 0;
  bool read_held = false;
  // Open handles per file: a file that lost its last name while open stays, orphaned (never
  // stored, never counted by a cut), until its last handle is released.
  std::unordered_map<std::uint64_t, std::size_t> open_handles;
  std::unordered_set<std::uint64_t> orphaned;
  // Shared by every kind of stall, so a change wakes all waiters and each checks its own condition
  // again.
  std::condition_variable unstalled;
  struct fuse* fuse = nullptr;
  std::thread loop;
  bool loop_ended = false;  // under mu
  std::condition_variable loop_end;

  // The root is on the storage from the start, so a cut before any sync goes back to an empty root
  // folder.
  State() {
    Node root;
    root.dir = true;
    root.mode = 0755;
    root.mtime = now_ts();
    live[1] = root;
    stored[1] = root;
  }

  // Every name, folder and attribute as they are now; the files' stored bytes stay.
  void commit_names() {
    // Copies the whole tree, not just one folder. Orphans are taken out again because no name
    // leads to them, and stored bytes whose node is gone are dropped.
    stored = live;
    for (auto ino : orphaned) stored.erase(ino);
    for (auto it = stored_data.begin(); it != stored_data.end();)
      it = stored.contains(it->first) ? std::next(it) : stored_data.erase(it);
  }

  // The pointer stays valid while other nodes are added, since unordered_map does not move its
  // elements, but not once this node is erased.
  Node* at(std::uint64_t ino) {
    auto it = live.find(ino);
    return it == live.end() ? nullptr : &it->second;
  }

  // The node a path names: 0 when missing, ENOTDIR through a file.
  std::uint64_t lookup(const char* path, int* err = nullptr) {
    // For "/a/b" the first turn takes "a" and leaves "/b", the second takes "b" and leaves
    // nothing. "/" has no names, so the answer is the root, 1.
    std::uint64_t cur = 1;
    std::string_view rest(path);
    while (!rest.empty()) {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (rest.empty()) break;
      const auto slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      Node* n = at(cur);
      if (!n || !n->dir) {
        if (err) *err = ENOTDIR;
        return 0;
      }
      auto e = n->entries.find(name);
      if (e == n->entries.end()) {
        if (err) *err = ENOENT;
        return 0;
      }
      cur = e->second;
    }
    return cur;
  }

  // The folder a path's last name goes into, and that name.
  std::uint64_t parent_of(const char* path, std::string& name) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // "/a/b" splits into "/a" and "b". For "/a" the slash is at 0 and the cut would leave an empty
    // parent, so "/" is put in.
    const auto slash = p.rfind('/');
    name = p.substr(slash + 1);
    const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    const std::uint64_t ino = lookup(parent.c_str());
    Node* n = ino ? at(ino) : nullptr;
    // A missing parent and one that is a file both give 0, which the callers report as ENOENT.
    return n && n->dir ? ino : 0;
  }

  // Drops the nodes that no path from the root reaches. Walking the tree replaces a link count: a
  // file with a second hard link is still reached and stays. It has to run after the name was
  // taken out of its folder.
  void forget_unreachable() {
    std::unordered_map<std::uint64_t, bool> seen;
    std::vector<std::uint64_t> todo{1};
    while (!todo.empty()) {
      const auto ino = todo.back();
      todo.pop_back();
      if (seen[ino]) continue;
      seen[ino] = true;
      if (Node* n = at(ino); n && n->dir)
        for (const auto& [_, child] : n->entries) todo.push_back(child);
    }
    for (auto it = live.begin(); it != live.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      // Still open, so the node and its bytes stay for the handles that use them; released() drops
      // them with the last one.
      if (auto h = open_handles.find(it->first); h != open_handles.end() && h->second > 0) {
        orphaned.insert(it->first);
        ++it;
        continue;
      }
      live_data.erase(it->first);
      it = live.erase(it);
    }
  }

  void opened(std::uint64_t ino) { ++open_handles[ino]; }
  void released(std::uint64_t ino) {
    auto h = open_handles.find(ino);
    // A release after a cut finds no entry, because the cut clears the table, and is ignored. With
    // two handles open the first release only counts down to 1.
    if (h == open_handles.end() || --h->second > 0) return;
    open_handles.erase(h);
    if (orphaned.erase(ino) > 0) {
      live.erase(ino);
      live_data.erase(ino);
    }
  }
};

namespace {

// Works only on a thread that is serving a FUSE request, since the context belongs to that
// request.
CutFs::State& state() { return *static_cast<CutFs::State*>(fuse_get_context()->private_data); }

// Holds the file system for one request and counts it in flight.
struct Op {
  // s comes before lock because lock is built from s.mu. The destructor's body runs before its
  // members go, so the count drops while the mutex is still held. The mutex is not recursive: a
  // second Op on the same thread would wait for itself.
  CutFs::State& s;
  std::unique_lock<std::mutex> lock;
  Op() : s(state()), lock(s.mu) { ++s.in_flight; }
  ~Op() {
    --s.in_flight;
    s.idle.notify_all();
  }
};

std::uint64_t node_of(Op& op, const char* path, struct fuse_file_info* fi, int* err) {
  // The handle goes before the path: an open file that was deleted or renamed is no longer found
  // by its old path. When the handle's node is gone, err keeps the value the caller set.
  if (fi && fi->fh) return op.s.at(fi->fh) ? fi->fh : 0;
  return op.s.lookup(path, err);
}

void fill(const Node& n, std::uint64_t ino, std::size_t size, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = ino;
  st->st_mode = (n.dir ? S_IFDIR : S_IFREG) | (n.mode & 07777);
  st->st_nlink = n.dir ? 2 : 1;
  st->st_size = n.dir ? 4096 : static_cast<off_t>(size);
  st->st_blksize = 4096;
  // Rounds up to units of 512 bytes: 1 and 512 bytes give 1 block, 513 give 2.
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_mtim = st->st_ctim = st->st_atim = n.mtime;
}

void* fs_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // With no caching of names and attributes the kernel asks again each time, so stalled lookups
  // take effect and changes show at once.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Otherwise libfuse would rename an open file to a hidden name when it is deleted, and that name
  // would be stored and counted. This way the delete arrives here and the orphan rules apply.
  cfg->hard_remove = 1;
  cfg->use_ino = 1;
  cfg->kernel_cache = 0;
  // libfuse hands this pointer back as private_data, which state() relies on.
  return fuse_get_context()->private_data;
}

void wait_while_stalled(bool CutFs::State::* on, std::size_t CutFs::State::* waiting);

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  // Has to come before the Op: this takes the mutex itself, and a request parked with an Op would
  // block the whole file system.
  wait_while_stalled(&CutFs::State::stall_lookups, &CutFs::State::stalled_lookups);
  Op op;
  int err = ENOENT;
  const auto ino = node_of(op, path, fi, &err);
  if (!ino) return -err;
  // Looking up the bytes with [] adds an empty entry for a node that has none, which a cut treats
  // the same as no entry.
  fill(*op.s.at(ino), ino, op.s.live_data[ino].size(), st);
  return 0;
}

// Waits while `on` holds, counted in `waiting` meanwhile.
void wait_while_stalled(bool CutFs::State::* on, std::size_t CutFs::State::* waiting) {
  CutFs::State* st = &state();
  std::unique_lock lock(st->mu);
  if (!(st->*on)) return;
  // Counted before the wait, so a test can poll until a request is really stuck. The wait gives up
  // the mutex, so other requests and the call that ends the stall can go on.
  ++(st->*waiting);
  st->unstalled.wait(lock, [&] { return !(st->*on); });
  --(st->*waiting);
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  wait_while_stalled(&CutFs::State::stall_listings, &CutFs::State::stalled_listings);
  Op op;
  int err = ENOENT;
  const auto ino = op.s.lookup(path, &err);
  if (!ino) return -err;
  Node* n = op.s.at(ino);
  if (!n->dir) return -ENOTDIR;
  // Offset 0 tells libfuse that the whole listing comes in one call, so no position has to be
  // resumed.
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& [name, _] : n->entries) filler(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int make_node(const char* path, mode_t mode, bool dir, std::uint64_t* made) {
  Op op;
  std::string name;
  const auto parent = op.s.parent_of(path, name);
  if (!parent) return -ENOENT;
  Node* p = op.s.at(parent);
  if (p->entries.contains(name)) return -EEXIST;
  // Numbers only go up, so a deleted file's number is not given to a new one.
  const auto ino = op.s.next_ino++;
  Node n;
  n.dir = dir;
  n.mode = mode & 07777;
  n.mtime = now_ts();
  op.s.live[ino] = std::move(n);
  op.s.at(parent)->entries[name] = ino;
  op.s.at(parent)->mtime = now_ts();
  if (made) *made = ino;
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) { return make_node(path, mode, true, nullptr); }

int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  {
    // The inner block ends this Op before make_node takes its own; holding both would deadlock.
    Op op;
    if (const auto ino = op.s.lookup(path)) {
      if (fi->flags & O_EXCL) return -EEXIST;
      Node* n = op.s.at(ino);
      if (n->dir) return -EISDIR;
      if (fi->flags & O_TRUNC) op.s.live_data[ino].clear();
      fi->fh = ino;
      op.s.opened(ino);
      return 0;
    }
  }
  std::uint64_t ino = 0;
  if (int rc = make_node(path, mode, false, &ino); rc != 0) return rc;
  fi->fh = ino;
  Op op;
  op.s.opened(ino);
  return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  {
    CutFs::State* st = &state();
    std::unique_lock lock(st->mu);
    // Waits before the Op is made, so a stalled open does not count as in flight and a cut does
    // not wait for it.
    if (st->stall_opens) {
      ++st->stalled;
      st->unstalled.wait(lock, [&] { return !st->stall_opens; });
      --st->stalled;
    }
  }
  Op op;
  int err = ENOENT;
  const auto ino = op.s.lookup(path, &err);
  if (!ino) return -err;
  Node* n = op.s.at(ino);
  if (n->dir) return -EISDIR;
  // Only the live bytes go: after a cut without an fsync the old contents are back.
  if (fi->flags & O_TRUNC) op.s.live_data[ino].clear();
  fi->fh = ino;
  // The kernel drops the file's cached pages at this open, so later reads come here and meet the
  // stalls and holds.
  fi->keep_cache = 0;
  op.s.opened(ino);
  return 0;
}

int fs_release(const char*, struct fuse_file_info* fi) {
  Op op;
  op.s.released(fi->fh);
  return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  // A read passes four gates before it is served: stall, pace, refusal and hold. Each takes the
  // mutex for itself and gives it up again, so a waiting read does not keep the others out.
  wait_while_stalled(&CutFs::State::stall_reads, &CutFs::State::stalled_reads);
  {
    CutFs::State& st = state();
    std::unique_lock lock(st.mu);
    // The slow disk's pace, not a state: each read answers after it, or at once when it ends.
    if (const auto pace = st.read_pace; pace.count() > 0)
      st.unstalled.wait_for(lock, pace, [&] { return st.read_pace.count() == 0; });
  }
  {
    CutFs::State& st = state();
    std::lock_guard lock(st.mu);
    // Only handles opened with O_NONBLOCK are refused; other reads go through unchanged.
    if (st.refuse_nonblocking_reads && fi && (fi->flags & O_NONBLOCK)) {
      ++st.refused_reads;
      return -EAGAIN;
    }
  }
  {
    CutFs::State& st = state();
    std::unique_lock lock(st.mu);
    // The offset where the read starts decides: with a hold from 4096, a read at 0 passes and one
    // at 4096 is held. Clearing the path makes it a single hold, so later reads of the file pass.
    if (!st.hold_path.empty() && path && st.hold_path == path && static_cast<std::uint64_t>(off) >= st.hold_from) {
      st.hold_path.clear();
      st.read_held = true;
      st.unstalled.notify_all();
      // Bounded: an open of this file waits for the held pages (the kernel drops the file's
      // cached pages at each open), so a test that opens it meanwhile is let go in the end.
      st.unstalled.wait_for(lock, std::chrono::seconds(30), [&] { return !st.read_held; });
      st.read_held = false;
    }
  }
  Op op;
  int err = ENOENT;
  const auto ino = node_of(op, path, fi, &err);
  if (!ino) return -err;
  const std::string& d = op.s.live_data[ino];
  if (static_cast<std::size_t>(off) >= d.size()) return 0;
  // For a file of 10 bytes a read at 8 returns 2 bytes whatever the size asked; at 10 or beyond,
  // the check above returns 0, the end of the file.
  const std::size_t n = std::min(size, d.size() - static_cast<std::size_t>(off));
  std::memcpy(buf, d.data() + off, n);
  return static_cast<int>(n);
}

int fs_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  wait_while_stalled(&CutFs::State::stall_writes, &CutFs::State::stalled_writes);
  Op op;
  int err = ENOENT;
  const auto ino = node_of(op, path, fi, &err);
  if (!ino) return -err;
  std::string& d = op.s.live_data[ino];
  // A write past the end fills the gap with zeros: 2 bytes written at 5 into a file of 3 make it 7
  // long, with bytes 3 and 4 zero.
  if (d.size() < static_cast<std::size_t>(off) + size) d.resize(static_cast<std::size_t>(off) + size);
  std::memcpy(d.data() + off, buf, size);
  op.s.at(ino)->mtime = now_ts();
  return static_cast<int>(size);
}

int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  Op op;
  int err = ENOENT;
  const auto ino = node_of(op, path, fi, &err);
  if (!ino) return -err;
  Node* n = op.s.at(ino);
  if (n->dir) return -EISDIR;
  // Cuts the file short or extends it with zeros, in the live bytes only.
  op.s.live_data[ino].resize(static_cast<std::size_t>(size));
  n->mtime = now_ts();
  return 0;
}

int fs_fallocate(const char* path, int mode, off_t off, off_t len, struct fuse_file_info* fi) {
  // Any mode flag, such as punching a hole or keeping the size, is refused; only plain allocation
  // is done.
  if (mode != 0) return -EOPNOTSUPP;
  Op op;
  int err = ENOENT;
  const auto ino = node_of(op, path, fi, &err);
  if (!ino) return -err;
  std::string& d = op.s.live_data[ino];
  // Extends the file with zeros and never shortens it.
  if (d.size() < static_cast<std::size_t>(off + len)) d.resize(static_cast<std::size_t>(off + len));
  return 0;
}

// All checks come before the first change, so a refused call leaves the tree as it was.
int remove_name(const char* path, bool dir) {
  Op op;
  std::string name;
  const auto parent = op.s.parent_of(path, name);
  if (!parent) return -ENOENT;
  Node* p = op.s.at(parent);
  auto e = p->entries.find(name);
  if (e == p->entries.end()) return -ENOENT;
  Node* n = op.s.at(e->second);
  if (dir && !n->dir) return -ENOTDIR;
  if (!dir && n->dir) return -EISDIR;
  if (dir && !n->entries.empty()) return -ENOTEMPTY;
  // Only the name goes here. Whether the node goes too is decided below, by other names and open
  // handles.
  p->entries.erase(e);
  p->mtime = now_ts();
  op.s.forget_unreachable();
  return 0;
}

int fs_unlink(const char* path) { return remove_name(path, false); }
int fs_rmdir(const char* path) { return remove_name(path, true); }

int fs_rename(const char* from, const char* to, unsigned int flags) {
  // Exchanging two names is among the flags refused here.
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  Op op;
  std::string from_name, to_name;
  const auto from_parent = op.s.parent_of(from, from_name), to_parent = op.s.parent_of(to, to_name);
  if (!from_parent || !to_parent) return -ENOENT;
  auto& src_entries = op.s.at(from_parent)->entries;
  auto src = src_entries.find(from_name);
  if (src == src_entries.end()) return -ENOENT;
  const auto ino = src->second;
  auto& dst_entries = op.s.at(to_parent)->entries;
  if (auto dst = dst_entries.find(to_name); dst != dst_entries.end()) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    // Both names already lead to the same node: rename then does nothing and keeps both, as POSIX
    // asks.
    if (dst->second == ino) return 0;
    Node* target = op.s.at(dst->second);
    Node* moving = op.s.at(ino);
    if (target->dir && !moving->dir) return -EISDIR;
    if (!target->dir && moving->dir) return -ENOTDIR;
    if (target->dir && !target->entries.empty()) return -ENOTEMPTY;
  }
  // Both names may be in the same folder, so the target is set by key after the erase instead of
  // through an iterator found earlier. A file that was replaced loses its name here and is dropped
  // below, unless another name or a handle keeps it.
  src_entries.erase(src);
  op.s.at(to_parent)->entries[to_name] = ino;
  op.s.at(from_parent)->mtime = op.s.at(to_parent)->mtime = now_ts();
  op.s.forget_unreachable();
  return 0;
}

int fs_link(const char* from, const char* to) {
  Op op;
  int err = ENOENT;
  const auto ino = op.s.lookup(from, &err);
  if (!ino) return -err;
  // Refusing folders keeps each folder under one parent, so the tree has no loops.
  if (op.s.at(ino)->dir) return -EPERM;
  std::string name;
  const auto parent = op.s.parent_of(to, name);
  if (!parent) return -ENOENT;
  Node* p = op.s.at(parent);
  if (p->entries.contains(name)) return -EEXIST;
  p->entries[name] = ino;
  p->mtime = now_ts();
  return 0;
}

int fs_fsync(const char* path, int, struct fuse_file_info* fi) {
  Op op;
  int err = ENOENT;
  const auto ino = node_of(op, path, fi, &err);
  if (!ino) return -err;
  // Syncing one file stores the names of the whole tree but the bytes of this file alone. If a.mxf
  // and b.mxf are written and only b.mxf is synced, a cut leaves a.mxf there with 0 bytes.
  op.s.commit_names();
  // After the names, which drop stored bytes that have no stored node. An orphan's bytes put here
  // have none either: a cut passes over them and the next commit removes them.
  op.s.stored_data[ino] = op.s.live_data[ino];
  return 0;
}

int fs_fsyncdir(const char* path, int, struct fuse_file_info*) {
  Op op;
  if (!op.s.lookup(path)) return -ENOENT;
  // Names only: a file written but not synced itself comes back from a cut with the bytes it last
  // had stored, or empty.
  op.s.commit_names();
  return 0;
}

int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  Op op;
  int err = ENOENT;
  const auto ino = node_of(op, path, fi, &err);
  if (!ino) return -err;
  // Only tv[1], the modification time, is used; access times are not kept apart. UTIME_OMIT falls
  // through and leaves the time as it is.
  if (!tv) op.s.at(ino)->mtime = now_ts();
  else if (tv[1].tv_nsec == UTIME_NOW) op.s.at(ino)->mtime = now_ts();
  else if (tv[1].tv_nsec != UTIME_OMIT) op.s.at(ino)->mtime = tv[1];
  return 0;
}

int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  Op op;
  int err = ENOENT;
  const auto ino = node_of(op, path, fi, &err);
  if (!ino) return -err;
  op.s.at(ino)->mode = mode & 07777;
  return 0;
}

// Reports success and keeps nothing, since a Node has no owner.
int fs_chown(const char*, uid_t, gid_t, struct fuse_file_info*) { return 0; }

int fs_statfs(const char*, struct statvfs* st) {
  {
    CutFs::State* s = &state();
    std::unique_lock lock(s->mu);
    if (s->stall_statfs) {
      ++s->stalled_statfs;
      // The mutex is given up during the wait, so other requests go on while this one hangs.
      s->unstalled.wait(lock, [&] { return !s->stall_statfs; });
      --s->stalled_statfs;
    }
  }
  // Fixed figures, whatever is written: 2^21 free blocks of 4096 bytes are 8 GiB.
  std::memset(st, 0, sizeof(*st));
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = 1ull << 22;  // 16 GiB
  st->f_bfree = st->f_bavail = 1ull << 21;
  st->f_files = st->f_ffree = 1u << 20;
  st->f_namemax = 255;
  return 0;
}

int fs_access(const char* path, int) {
  Op op;
  int err = ENOENT;
  return op.s.lookup(path, &err) ? 0 : -err;
}

const struct fuse_operations kOps = [] {
  struct fuse_operations o{};
  o.init = fs_init;
  o.getattr = fs_getattr;
  o.readdir = fs_readdir;
  o.mkdir = fs_mkdir;
  o.create = fs_create;
  o.open = fs_open;
  o.release = fs_release;
  o.read = fs_read;
  o.write = fs_write;
  o.truncate = fs_truncate;
  o.fallocate = fs_fallocate;
  o.unlink = fs_unlink;
  o.rmdir = fs_rmdir;
  o.rename = fs_rename;
  o.link = fs_link;
  o.fsync = fs_fsync;
  o.fsyncdir = fs_fsyncdir;
  o.utimens = fs_utimens;
  o.chmod = fs_chmod;
  o.chown = fs_chown;
  o.statfs = fs_statfs;
  o.access = fs_access;
  return o;
}();

}  // namespace

// The State exists even when a check below fails, so the stall calls and counters can still be
// used; why_ then says why nothing is mounted.
CutFs::CutFs(std::filesystem::path mount_point) : mount_(std::move(mount_point)), state_(std::make_unique<State>()) {
  if (::geteuid() != 0) {
    why_ = "the power-cut file system needs root";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "no /dev/fuse here";
    return;
  }
  std::error_code ec;
  // The error is not looked at here: without the folder, the mount in start() fails and gives the
  // reason.
  std::filesystem::create_directories(mount_, ec);
  start();
}

CutFs::~CutFs() { stop(); }

namespace {

// The FUSE connection of the mount at `mount`, as the kernel numbers it (the minor of its
// device), from the mount table: a stat of the mount would itself ask the file system.
std::string fuse_connection(const std::filesystem::path& mount) {
  const auto entry = platform::mount_at(mount.string());
  // An empty string means the mount is not in the table; stop() then skips the abort.
  return entry ? std::to_string(entry->minor) : std::string();
}

}  // namespace

// Runs from the constructor and again after each cut, with the same State, so the files outlive
// the mount.
void CutFs::start() {
  const char* argv[] = {"holvex-cutfs", "-o", "fsname=holvex-cutfs"};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  state_->fuse = fuse_new(&args, &kOps, sizeof(kOps), state_.get());
  if (!state_->fuse) {
    why_ = "fuse_new failed";
    return;
  }
  if (fuse_mount(state_->fuse, mount_.c_str()) != 0) {
    fuse_destroy(state_->fuse);
    state_->fuse = nullptr;
    why_ = "mounting the FUSE file system failed";
    return;
  }
  struct fuse* f = state_->fuse;
  // Looked up before the loop runs, when nobody would answer a request to the mount yet.
  connection_ = fuse_connection(mount_);
  // An earlier stop() left this true; without the reset the next stop() would not wait for the new
  // loop.
  state_->loop_ended = false;
  // The thread holds bare pointers to the fuse object and the State, so stop() has to join it
  // before either goes.
  state_->loop = std::thread([f, st = state_.get()] {
    fuse_loop_mt(f, 0);
    std::lock_guard lock(st->mu);
    st->loop_ended = true;
    st->loop_end.notify_all();
  });
  mounted_ = true;
}

// Switching off wakes the parked opens; switching on affects only opens that arrive later.
void CutFs::stall_opens(bool on) {
  std::lock_guard lock(state_->mu);
  state_->stall_opens = on;
  state_->unstalled.notify_all();
}

std::size_t CutFs::stalled_opens() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled;
}

void CutFs::stall_statfs(bool on) {
  std::lock_guard lock(state_->mu);
  state_->stall_statfs = on;
  state_->unstalled.notify_all();
}

std::size_t CutFs::stalled_statfs() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled_statfs;
}

void CutFs::stall_listings(bool on) {
  std::lock_guard lock(state_->mu);
  state_->stall_listings = on;
  state_->unstalled.notify_all();
}

std::size_t CutFs::stalled_listings() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled_listings;
}

void CutFs::stall_writes(bool on) {
  std::lock_guard lock(state_->mu);
  state_->stall_writes = on;
  state_->unstalled.notify_all();
}

std::size_t CutFs::stalled_writes() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled_writes;
}

void CutFs::stall_reads(bool on) {
  std::lock_guard lock(state_->mu);
  state_->stall_reads = on;
  state_->unstalled.notify_all();
}

std::size_t CutFs::stalled_reads() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled_reads;
}

// A read that is already waiting keeps the pace it started with; only a pace of 0 lets it go
// early.
void CutFs::pace_reads(std::chrono::milliseconds pace) {
  std::lock_guard lock(state_->mu);
  state_->read_pace = pace;
  state_->unstalled.notify_all();
}

void CutFs::stall_lookups(bool on) {
  std::lock_guard lock(state_->mu);
  state_->stall_lookups = on;
  state_->unstalled.notify_all();
}

std::size_t CutFs::stalled_lookups() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled_lookups;
}

// No request waits on this flag, so there is nobody to wake.
void CutFs::refuse_nonblocking_reads(bool on) {
  std::lock_guard lock(state_->mu);
  state_->refuse_nonblocking_reads = on;
}

// Arms a hold for the next matching read. The path is compared as FUSE gives it: from the root of
// the mount, with a leading slash.
void CutFs::hold_read(const std::string& path, std::uint64_t from) {
  std::lock_guard lock(state_->mu);
  state_->hold_path = path;
  state_->hold_from = from;
}

bool CutFs::read_held() const {
  std::lock_guard lock(state_->mu);
  return state_->read_held;
}

// Covers both cases: it disarms a hold that no read has met yet and lets go of a read already
// held.
void CutFs::release_read() {
  std::lock_guard lock(state_->mu);
  state_->hold_path.clear();
  state_->read_held = false;
  state_->unstalled.notify_all();
}

std::size_t CutFs::refused_reads() const {
  std::lock_guard lock(state_->mu);
  return state_->refused_reads;
}

void CutFs::stop() {
  // Lets the destructor run after a failed start, or after a cut that could not mount again.
  if (!mounted_) return;
  // Parked requests sit on the loop's threads, so they are let go first or the join below would
  // hang. Stalls, pace and holds therefore do not outlast a cut, while the refusal of non-blocking
  // reads does.
  stall_opens(false);
  stall_statfs(false);
  stall_listings(false);
  stall_writes(false);
  release_read();
  stall_reads(false);
  pace_reads(std::chrono::milliseconds(0));
  stall_lookups(false);
  struct fuse* f = state_->fuse;
  fuse_exit(f);
  fuse_unmount(f);
  // The loop may wait on /dev/fuse until the kernel ends the session: a lazy unmount does.
  ::umount2(mount_.c_str(), MNT_DETACH);
  // A lazy unmount ends it only once nothing uses the mount; a program that closes a file
  // there after the loop stopped answering (its exit's flush) would wait for the loop, and
  // the loop for it. Aborting the connection fails what is still asked, so both go. Only a
  // loop still running is aborted: its connection is then surely still this mount's (the
  // number of an ended one may already be another mount's).
  bool ended = false;
  {
    std::unique_lock lock(state_->mu);
    // Gives the loop two seconds to end by itself; on a timeout this is false and the connection
    // is aborted.
    ended = state_->loop_end.wait_for(lock, std::chrono::seconds(2), [&] { return state_->loop_ended; });
  }
  if (!ended && !connection_.empty()) {
    if (std::FILE* abort = std::fopen(("/sys/fs/fuse/connections/" + connection_ + "/abort").c_str(), "w")) {
      std::fputs("1", abort);
      std::fclose(abort);
    }
  }
  // The loop still uses the fuse object, so the join has to come before the destroy.
  if (state_->loop.joinable()) state_->loop.join();
  fuse_destroy(f);
  state_->fuse = nullptr;
  mounted_ = false;
}

CutFs::Lost CutFs::cut() {
  Lost lost;
  {
    // The lock is limited to this block because stop() below takes the same mutex. Parked requests
    // hold no Op and are not waited for.
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->in_flight == 0; });
    auto& st = *state_;
    const auto bytes_of = [](const auto& map, std::uint64_t ino) -> const std::string* {
      auto it = map.find(ino);
      return it == map.end() ? nullptr : &it->second;
    };
    static const std::string kEmpty;
    for (const auto& [ino, n] : st.live) {
      if (st.orphaned.contains(ino)) continue;  // never on the storage, nor meant to be
      const std::string* now = bytes_of(st.live_data, ino);
      const std::string* kept = bytes_of(st.stored_data, ino);
      if (!now) now = &kEmpty;
      if (!kept) kept = &kEmpty;
      // Counts nodes that were never stored. A rename or delete that was not synced is undone by
      // the cut as well but not counted.
      if (!st.stored.contains(ino)) ++lost.names;
      if (!n.dir && *now != *kept) {
        ++lost.contents;
        // Growing from 10 to 25 bytes loses 15. Without growth the whole live size counts: 10
        // bytes overwritten in place are 10, and a file shortened from 10 to 4 is 4.
        lost.bytes += now->size() > kept->size() ? now->size() - kept->size() : now->size();
      }
    }
    // Every handle dies with the mount: orphans go with them.
    st.open_handles.clear();
    st.orphaned.clear();
    // Copied, not moved, because the stored state has to serve the next cut too.
    st.live = st.stored;
    st.live_data.clear();
    for (const auto& [ino, bytes] : st.stored_data)
      if (st.live.contains(ino)) st.live_data[ino] = bytes;
    std::uint64_t top = 1;
    for (const auto& [ino, _] : state_->live) top = std::max(top, ino);
    // Never goes back, so a number given out before the cut is not used for another file after it.
    state_->next_ino = std::max(state_->next_ino, top + 1);
  }
  // A new mount: nothing the kernel cached from before the cut is seen again.
  stop();
  // If mounting fails here, mounted_ stays false and why_ holds the reason; the losses are
  // returned either way.
  start();
  return lost;
}

#endif

}  // namespace holvex::test
