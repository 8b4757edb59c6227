/*
 * Checks volume discovery from the bottom up: mountinfo text and file system UUIDs go through the
 * parsers, a JSON file stands in for disks, and a mount that can be stalled and the machine's own
 * root cover live file systems. The fixture tests rewrite one file in a temporary directory and
 * ask a FixtureVolumeSystem again; it reads the file afresh, so a rewrite acts as a card going in
 * or out. The stalled mount test relies on its order: probe, stall, probe twice, list, release.
 * The tests on "/" depend on the machine, whose root must sit on a device under /dev.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>

#include "platform/fixture_volumes.hpp"
#include "platform/linux_volumes.hpp"
#include "platform/volumes.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace holvex::platform {
namespace {

using test::TempDir;

// The unnamed stream closes at the end of the statement, so the text is in the file before the
// next call reads it. Opening truncates, so a second write replaces the first.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(MountInfoTest, ParsesFieldsEscapesAndOptionalTags) {
  // The tags before the lone dash vary in number: one on the first line, two on the second, none
  // on the third. The line without a separator and the one whose device number is "x:y" are
  // skipped without failing the rest, and the last line must parse although no newline ends it.
  // Six lines therefore give four entries.
  const std::string text =
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "90 27 8:17 / /media/dit/A001\\040CARD rw,nosuid master:3 propagate_from:2 - vfat /dev/sdb1 rw,uid=1000\n"
      "91 27 8:33 / /media/dit/NT rw - fuseblk.ntfs /dev/sdc1 rw\n"
      "garbage line without separator\n"
      "92 27 x:y / /bad rw - ext4 /dev/x rw\n"
      "93 27 0:50 / /net rw - nfs4 server:/export rw";
  const auto entries = parse_mountinfo(text);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].major, 254u);
  EXPECT_EQ(entries[0].root, "/");
  // The C++ literal "\\040" puts \040 in the text, the octal form in which the kernel writes a
  // space inside a mountinfo field.
  EXPECT_EQ(entries[1].mount_point, "/media/dit/A001 CARD");
  EXPECT_EQ(entries[1].fs_type, "vfat");
  EXPECT_EQ(entries[1].source, "/dev/sdb1");
  EXPECT_EQ(entries[1].minor, 17u);
  // The kernel joins type and subtype with a dot, so "fuseblk.ntfs" must come apart into two
  // fields.
  EXPECT_EQ(entries[2].fs_type, "fuseblk");
  EXPECT_EQ(entries[2].fs_subtype, "ntfs");
  EXPECT_EQ(entries[3].fs_type, "nfs4");
  // Major 0 marks a mount with no block device behind it. The parser still reports it; leaving it
  // out is up to the caller.
  EXPECT_EQ(entries[3].major, 0u);
}

TEST(MountInfoTest, FileSystemNamesInComparedForm) {
  // Different drivers for one on-disk format must give one name: ntfs, ntfs3 and fuseblk with
  // subtype ntfs all become "NTFS". A type without a mapping keeps its own name, with the subtype
  // after a dot if there is one.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"vfat", "", "FAT32"},   {"msdos", "", "FAT32"},   {"exfat", "", "exFAT"}, {"ntfs", "", "NTFS"},
      {"ntfs3", "", "NTFS"},   {"fuseblk", "ntfs", "NTFS"}, {"ext4", "", "ext4"},  {"hfsplus", "", "hfsplus"},
      {"fuse", "sshfs", "fuse.sshfs"},
  };
  for (const auto& [type, sub, want] : cases) EXPECT_EQ(display_fs_type(type, sub), want) << type << "." << sub;
}

TEST(MountInfoTest, SerialFromFileSystemUuid) {
  // The length decides the cut: eight digits, with or without the dash, are kept whole, sixteen
  // give their last eight, and a full UUID gives its first eight. Anything that fits none of these
  // forms, or holds a non-hex character, gives no serial.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ABCD-1234", "ABCD1234"},
      {"abcd-1234", "ABCD1234"},
      {"1A2B3C4D", "1A2B3C4D"},
      {"0000-0000", "00000000"},
      {"0123456789ABCDEF", "89ABCDEF"},  // NTFS: the low 32 bits, as Windows shows them
      {"3f1c2a4e-9b1d-4c7e-8f00-1234567890ab", "3F1C2A4E"},
      {"", std::nullopt},
      {"12-34", std::nullopt},
      {"ZZZZ-1234", std::nullopt},
  };
  for (const auto& [uuid, want] : cases) EXPECT_EQ(serial_from_uuid(uuid), want) << uuid;
}

TEST(FixtureVolumesTest, ReadsEntriesWithDefaults) {
  TempDir dir;
  const auto file = dir.path() / "vols.json";
  // The first entry is written untidily on purpose, with a trailing slash, a dashed lower-case
  // serial and a driver's type name, to show that the reader normalizes them. Its total of 64 GiB
  // does not fit in 32 bits. The second leaves fields out to show the defaults.
  write_text(file, R"([{"mount_point":"/cards/A001/","label":"A001","serial":"1a2b-3c4d","fs_type":"exfat",
                        "total_bytes":68719476736,"free_bytes":1073741824},
                       {"mount_point":"/cards/B","removable":false}])");
  auto vols = read_fixture_volumes(file.string());
  ASSERT_TRUE(vols) << vols.error().message();
  ASSERT_EQ(vols->size(), 2u);
  const auto& a = (*vols)[0];
  EXPECT_EQ(a.mount_point, "/cards/A001");
  EXPECT_EQ(a.label, "A001");
  EXPECT_EQ(a.serial, "1A2B3C4D");
  EXPECT_EQ(a.fs_type, "exFAT");
  EXPECT_EQ(a.total_bytes, 68719476736u);
  EXPECT_EQ(a.free_bytes, 1073741824u);
  // The first entry does not mention "removable", so this is the default.
  EXPECT_TRUE(a.removable);
  EXPECT_TRUE(a.fixture);
  EXPECT_FALSE((*vols)[1].removable);
  EXPECT_FALSE((*vols)[1].serial);

  // A file that does not exist counts as no volumes, unlike one that exists and cannot be parsed.
  EXPECT_TRUE(read_fixture_volumes((dir.path() / "absent.json").string()).value().empty());
}

TEST(FixtureVolumesTest, MalformedFilesAreClearErrors) {
  // Each text is paired with a fragment of its message, so the wording around the fragment may
  // change without breaking the test.
  const std::pair<const char*, const char*> cases[] = {
      {"{not json", "is not valid"},
      {R"({"mount_point":"/x"})", "must hold a JSON array"},
      {R"([42])", "every entry must be an object"},
      {R"([{"label":"A"}])", "has no mount_point"},
      {R"([{"mount_point":"/x","total_bytes":-5}])", "non-negative integer"},
      {R"([{"mount_point":"/x","total_bytes":"big"}])", "non-negative integer"},
      {R"([{"mount_point":"/x","removable":"yes"}])", "'removable' must be true or false"},
      {R"([{"mount_point":"/x","serial":"nothex!"}])", "is not hexadecimal"},
      {R"([{"mount_point":7}])", "'mount_point' must be a string"},
  };
  TempDir dir;
  const auto file = dir.path() / "vols.json";
  for (const auto& [text, want] : cases) {
    write_text(file, text);
    auto r = read_fixture_volumes(file.string());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
  }
  // The listing itself never fails: a broken fixture lists nothing.
  write_text(file, "{not json");
  FixtureVolumeSystem vols(file.string());
  EXPECT_TRUE(vols.list().empty());
}

TEST(FixtureVolumesTest, EjectHidesUntilTheVolumeLeavesTheFile) {
  TempDir dir;
  const auto file = dir.path() / "vols.json";
  // Built before the file exists: the backend takes its content at each listing, not at
  // construction.
  FixtureVolumeSystem vols(file.string());
  const std::string one = R"([{"mount_point":"/cards/E1","label":"E1"}])";
  write_text(file, one);
  ASSERT_EQ(vols.list().size(), 1u);
  // The trailing slash differs from the path in the file, so eject must normalize its argument
  // before matching.
  ASSERT_TRUE(vols.eject("/cards/E1/"));
  EXPECT_TRUE(vols.list().empty());
  EXPECT_FALSE(vols.find("/cards/E1"));
  write_text(file, "[]");
  // This listing is taken while the entry is gone, so the backend has seen the volume leave. That
  // ends the eject, and the same entry counts as a new insertion below.
  EXPECT_TRUE(vols.list().empty());
  write_text(file, one);  // inserted again
  EXPECT_EQ(vols.list().size(), 1u);
}

TEST(FixtureVolumesTest, ReadOnlyStateStaysInTheFixture) {
  TempDir dir;
  const auto file = dir.path() / "vols.json";
  FixtureVolumeSystem vols(file.string());
  // The path is pasted into the JSON unescaped, so it must not hold a quote or a backslash.
  write_text(file, R"([{"mount_point":")" + dir.path().string() + R"("}])");
  auto v = vols.find(dir.path().string());
  ASSERT_TRUE(v);
  EXPECT_EQ(vols.read_only_probe_text(*v).value(), "0\n");
  ASSERT_TRUE(vols.set_read_only(*v, true));
  EXPECT_EQ(vols.read_only_probe_text(*v).value(), "1\n");
  ASSERT_TRUE(vols.set_read_only(*v, false));
  EXPECT_EQ(vols.read_only_probe_text(*v).value(), "0\n");
  // The state belongs to that backend: another one over the same file starts clear.
  ASSERT_TRUE(vols.set_read_only(*v, true));
  // The same volume value goes to a second backend and reads "0", so the flag lives neither in
  // that value nor in the file.
  EXPECT_EQ(FixtureVolumeSystem(file.string()).read_only_probe_text(*v).value(), "0\n");
}

// A look at a stalled mount's space is left behind: it and the looks after it answer
// "unreachable" without waiting, and the volume stays listed, until the mount answers again.
TEST(VolumeProbeTest, AStalledMountIsUnreachableWithoutWaitingUntilItAnswers) {
  TempDir dir;
  // Declared after the directory, so it is destroyed before the directory that holds its mount
  // point.
  test::CutFs stalled(dir.path() / "card");
  if (!stalled.mounted()) GTEST_SKIP() << stalled.why();
  const std::string mount = stalled.mount().string();
  auto space = probe_volume_space(mount, std::chrono::seconds(30));
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_EQ(space->total_bytes, 16ull << 30);
  EXPECT_EQ(space->free_bytes, 8ull << 30);

  stalled.stall_statfs(true);
  auto first = probe_volume_space(mount, std::chrono::milliseconds(200));
  ASSERT_FALSE(first);
  EXPECT_TRUE(is_unreachable(first.error()));
  EXPECT_EQ(first.error().message(),
            "IO error: Volume " + mount + " did not answer: the volume probe deadline of 200 ms expired");
  // Waits until the abandoned look is counted as stuck; otherwise the count checked after the next
  // probe would prove nothing.
  ASSERT_TRUE(test::eventually([&] { return stalled.stalled_statfs() == 1; }));
  // An hour's deadline: the look still stuck answers for this one at once, and none is added.
  auto again = probe_volume_space(mount, std::chrono::hours(1));
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_unreachable(again.error()));
  EXPECT_EQ(stalled.stalled_statfs(), 1u);

  const auto file = dir.path() / "vols.json";
  // Both entries claim 100 bytes. The one on the stalled mount is listed with 0, because an
  // unreachable volume does not pass on the file's sizes, while the plain folder keeps its 100.
  write_text(file, R"([{"mount_point":")" + mount + R"(","label":"B001","total_bytes":100,"free_bytes":50},)" +
                       R"({"mount_point":")" + dir.path().string() + R"(","label":"A001","total_bytes":100}])");
  FixtureVolumeSystem vols(file.string());
  const auto listed = vols.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].reachable);
  EXPECT_EQ(listed[0].total_bytes, 0u);
  EXPECT_TRUE(listed[1].reachable);
  EXPECT_EQ(listed[1].total_bytes, 100u);

  stalled.stall_statfs(false);
  // The stuck look ends some time after the release, so the probe is repeated until one gets
  // through.
  EXPECT_TRUE(test::eventually([&] { return probe_volume_space(mount, std::chrono::seconds(30)).has_value(); }));
  EXPECT_TRUE(vols.list()[0].reachable);
}

TEST(VolumeProbeTest, ARefusedLookIsTheSystemsErrorNotUnreachable) {
  TempDir dir;
  // Nothing was created at this path, so the system refuses at once. Only a missed deadline counts
  // as unreachable.
  auto missing = probe_volume_space((dir.path() / "gone").string(), std::chrono::seconds(30));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(is_unreachable(missing.error()));
  EXPECT_EQ(missing.error().message(), "IO error: Volume " + (dir.path() / "gone").string() + ": No such file or directory");
}

TEST(SystemVolumesTest, RootFileSystemIsListedAsFixedWithStatvfsSizes) {
  LinuxVolumeSystem system;
  auto root = system.find("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_FALSE(root->removable);
  EXPECT_FALSE(root->fixture);
  EXPECT_FALSE(root->disk.empty());
  EXPECT_TRUE(root->device.starts_with("/dev/")) << root->device;
  struct statvfs sv{};
  ASSERT_EQ(::statvfs("/", &sv), 0);
  // statvfs counts f_blocks in units of f_frsize, not f_bsize: 1000 blocks of 4096 make 4,096,000
  // bytes. The cast widens before multiplying.
  EXPECT_EQ(root->total_bytes, static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize);
  const auto free_now = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
  // The values are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge number.
  const auto diff = free_now > root->free_bytes ? free_now - root->free_bytes : root->free_bytes - free_now;
  EXPECT_LT(diff, 256u * 1024 * 1024);  // other builds write meanwhile
  // Pseudo file systems are never volumes.
  for (const auto& v : system.list()) {
    EXPECT_NE(v.mount_point, "/proc");
    EXPECT_NE(v.mount_point, "/sys");
    EXPECT_NE(v.mount_point, "/dev/shm");
  }
  // The disk's read-only probe answers through sysfs.
  auto probe = system.read_only_probe_text(*root);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_TRUE(*probe == "0\n" || *probe == "1\n") << *probe;
}

TEST(SystemVolumesTest, UnknownMountPointIsNotFound) {
  LinuxVolumeSystem system;
  TempDir dir;  // a folder, not a mount point
  auto r = system.find(dir.path().string());
  ASSERT_FALSE(r);
  // The folder lies inside some mounted file system, yet the lookup matches mount points exactly
  // and does not fall back to the enclosing one.
  EXPECT_EQ(r.error().kind(), AppError::Kind::NotFound);
}

// The choice made once at start: the fixture file when one is named, the system otherwise.
TEST(VolumeSystemChoiceTest, TheFixtureFileWhenNamedOtherwiseTheSystem) {
  TempDir dir;
  const auto file = dir.path() / "vols.json";
  write_text(file, R"([{"mount_point":"/cards/C1","label":"C1"}])");
  // The backend goes away at the end of this statement; `fixture` holds its own rows.
  const auto fixture = volume_system_for(file.string())->list();
  ASSERT_EQ(fixture.size(), 1u);
  EXPECT_EQ(fixture[0].label, "C1");
  EXPECT_TRUE(fixture[0].fixture);
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto system = volume_system_for(none);
    auto root = system->find("/");
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_FALSE(root->fixture);
    EXPECT_FALSE(system->find("/cards/C1"));
  }
}

}  // namespace
}  // namespace holvex::platform
