#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "webserver/base.h"
#include "webserver/chunk.h"
#include "webserver/http_chunk.h"
#include "webserver/httpd_api.h"
#include "webserver/stream.h"
#include "tests/support/temp_dir.h"

namespace {

struct QueueDeleter {
    void operator()(chunkqueue *cq) const { chunkqueue_free(cq); }
};
using QueuePtr = std::unique_ptr<chunkqueue, QueueDeleter>;

struct BufferDeleter {
    void operator()(buffer *b) const { buffer_free(b); }
};
using BufferPtr = std::unique_ptr<buffer, BufferDeleter>;

std::string text(const buffer *b) { return b->used ? std::string(b->ptr, b->used - 1) : std::string(); }

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Restores the app's upload folder setting after a test.
class UploadDirSetting {
public:
    explicit UploadDirSetting(const std::string &dir) : old_(getUploadTempDir()) { setUploadTempDir(dir.c_str()); }
    ~UploadDirSetting() { setUploadTempDir(old_.c_str()); }

private:
    std::string old_;
};

// Describes a queue as "m:<text>" and "f:<name>@<start>+<length>" items.
std::vector<std::string> describe(const chunkqueue *cq) {
    std::vector<std::string> v;
    for (const chunk *c = cq->first; c; c = c->next) {
        if (c->type == MEM_CHUNK) v.push_back("m:" + text(c->mem));
        else
            v.push_back("f:" + text(c->file.name) + "@" + std::to_string(c->file.start) + "+" +
                        std::to_string(c->file.length));
    }
    return v;
}

} // namespace

TEST(ChunkQueue, MemoryAndFileChunksInOrder) {
    QueuePtr cq(chunkqueue_init());
    BufferPtr b(buffer_init_string("body"));
    BufferPtr none(buffer_init());
    BufferPtr fn(buffer_init_string("/f"));

    chunkqueue_append_buffer(cq.get(), b.get());
    chunkqueue_append_buffer(cq.get(), none.get()); // no text: nothing
    chunkqueue_append_mem(cq.get(), "xyz", 4);      // length counts one terminator
    chunkqueue_append_mem(cq.get(), "ignored", 0);
    chunkqueue_append_file(cq.get(), fn.get(), 10, 5);
    chunkqueue_append_file(cq.get(), fn.get(), 10, 0); // empty range: nothing
    buffer_copy_string(chunkqueue_get_prepend_buffer(cq.get()), "HTTP/1.1 200 OK\r\n\r\n");
    buffer_copy_string(chunkqueue_get_append_buffer(cq.get()), "tail");

    EXPECT_EQ((std::vector<std::string>{"m:HTTP/1.1 200 OK\r\n\r\n", "m:body", "m:xyz", "f:/f@10+5", "m:tail"}),
              describe(cq.get()));
    EXPECT_EQ(19 + 4 + 3 + 5 + 4, chunkqueue_length(cq.get()));
    EXPECT_FALSE(chunkqueue_is_empty(cq.get()));
    EXPECT_EQ(-1, chunkqueue_set_tempdirs(nullptr, nullptr));
}

TEST(ChunkQueue, LengthCountsPartlySentChunksInFull) {
    QueuePtr cq(chunkqueue_init());
    chunkqueue_append_mem(cq.get(), "0123456789", 11);
    cq->first->offset = 4;
    EXPECT_EQ(10, chunkqueue_length(cq.get()));
}

TEST(ChunkQueue, OnlyFinishedHeadChunksAreRemoved) {
    QueuePtr cq(chunkqueue_init());
    BufferPtr fn(buffer_init_string("/f"));
    chunkqueue_append_mem(cq.get(), "ab", 3);
    chunkqueue_append_file(cq.get(), fn.get(), 0, 7);
    chunkqueue_append_mem(cq.get(), "cd", 3);

    cq->first->offset = 1; // partly sent
    chunkqueue_remove_finished_chunks(cq.get());
    EXPECT_EQ(3u, describe(cq.get()).size());

    cq->first->offset = 2;
    cq->last->offset = 2; // finished, but behind an unfinished one
    chunkqueue_remove_finished_chunks(cq.get());
    EXPECT_EQ((std::vector<std::string>{"f:/f@0+7", "m:cd"}), describe(cq.get()));

    cq->first->offset = 7;
    chunkqueue_remove_finished_chunks(cq.get());
    EXPECT_TRUE(chunkqueue_is_empty(cq.get()));
    EXPECT_EQ(nullptr, cq->last);
    EXPECT_EQ(3, cq->unused_chunks);
}

TEST(ChunkQueue, AtMostFiveSparesAndTheyAreReused) {
    QueuePtr cq(chunkqueue_init());
    for (int i = 0; i < 8; i++) chunkqueue_append_mem(cq.get(), "x", 2);
    chunkqueue_reset(cq.get());
    EXPECT_EQ(CHUNKQUEUE_MAX_UNUSED, cq->unused_chunks);

    chunk *spare = cq->unused;
    chunkqueue_append_mem(cq.get(), "y", 2);
    EXPECT_EQ(spare, cq->first);
    EXPECT_EQ(0, cq->first->offset);
    EXPECT_EQ(CHUNKQUEUE_MAX_UNUSED - 1, cq->unused_chunks);
}

TEST(ChunkQueue, EmptyAppendBufferIsFinished) {
    QueuePtr cq(chunkqueue_init());
    chunkqueue_get_append_buffer(cq.get()); // left without text
    chunkqueue_remove_finished_chunks(cq.get());
    EXPECT_TRUE(chunkqueue_is_empty(cq.get()));
}

TEST(ChunkTempfile, CreatedInUploadFolderAndRemovedWhenConsumed) {
    TempDir dir;
    struct Row {
        std::string setting;
        const char *why;
    } rows[] = {
        {dir.path, "without a trailing slash"},
        {dir.path + "/", "with a trailing slash"},
    };
    for (const auto &r : rows) {
        UploadDirSetting setting(r.setting);
        QueuePtr cq(chunkqueue_init());
        chunk *c = chunkqueue_get_append_tempfile(cq.get());
        ASSERT_NE(nullptr, c);
        ASSERT_NE(-1, c->file.fd) << r.why;
        EXPECT_EQ(1, c->file.is_temp);
        EXPECT_EQ(FILE_CHUNK, c->type);
        EXPECT_EQ(0, c->file.length);

        std::string name = text(c->file.name);
        std::string prefix = dir.path + "/twkhttpd-upload-";
        EXPECT_EQ(prefix, name.substr(0, prefix.size())) << r.why;
        EXPECT_EQ(prefix.size() + 6, name.size()) << "six X replaced: " << r.why;
        EXPECT_TRUE(exists(name));

        ASSERT_EQ(5, write(c->file.fd, "hello", 5));
        c->file.length += 5;
        cq->bytes_in = 5;

        chunkqueue_reset(cq.get());
        EXPECT_FALSE(exists(name)) << r.why;
        EXPECT_TRUE(chunkqueue_is_empty(cq.get()));
        EXPECT_EQ(0, cq->bytes_in);
        EXPECT_EQ(0, cq->bytes_out);
    }
}

TEST(ChunkTempfile, EmptyFolderSettingMeansBareTemplate) {
    UploadDirSetting setting("");
    QueuePtr cq(chunkqueue_init());
    chunk *c = chunkqueue_get_append_tempfile(cq.get());
    ASSERT_NE(-1, c->file.fd);
    std::string name = text(c->file.name);
    EXPECT_EQ("twkhttpd-upload-", name.substr(0, 16));
    EXPECT_EQ(std::string::npos, name.find('/'));
    chunkqueue_reset(cq.get());
    EXPECT_FALSE(exists(name));
}

TEST(ChunkTempfile, RemovedWhenConsumedPieceByPiece) {
    TempDir dir;
    UploadDirSetting setting(dir.path);
    QueuePtr cq(chunkqueue_init());
    chunk *c = chunkqueue_get_append_tempfile(cq.get());
    ASSERT_NE(-1, c->file.fd);
    std::string name = text(c->file.name);
    ASSERT_EQ(3, write(c->file.fd, "abc", 3));
    c->file.length = 3;

    c->offset = 2;
    chunkqueue_remove_finished_chunks(cq.get());
    EXPECT_TRUE(exists(name)) << "not consumed yet";
    c->offset = 3;
    chunkqueue_remove_finished_chunks(cq.get());
    EXPECT_FALSE(exists(name));
}

TEST(ChunkTempfile, UnwritableFolderGivesMinusOneAndStillAppends) {
    UploadDirSetting setting("/nonexistent-w1-dir");
    QueuePtr cq(chunkqueue_init());
    chunk *c = chunkqueue_get_append_tempfile(cq.get());
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(-1, c->file.fd);
    EXPECT_EQ(0, c->file.is_temp);
    EXPECT_EQ("/nonexistent-w1-dir/twkhttpd-upload-XXXXXX", text(c->file.name));
    EXPECT_EQ(c, cq->last);
}

TEST(ChunkTempfile, FileChunksAreNotDeletedUnlessTemporary) {
    TempDir dir;
    std::string path = dir.path + "/keep";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_NE(-1, fd);
    close(fd);
    QueuePtr cq(chunkqueue_init());
    BufferPtr fn(buffer_init_string(path.c_str()));
    chunkqueue_append_file(cq.get(), fn.get(), 0, 1);
    chunkqueue_reset(cq.get());
    EXPECT_TRUE(exists(path));
}

namespace {

struct ConnectionFixture {
    connection con{};
    ConnectionFixture() { con.write_queue = chunkqueue_init(); }
    ~ConnectionFixture() { chunkqueue_free(con.write_queue); }
};

} // namespace

TEST(HttpChunk, FramingOfFileRanges) {
    struct Row {
        bool chunked;
        off_t len;
        std::vector<std::string> expect;
        const char *why;
    } rows[] = {
        {true, 26, {"m:1a\r\n", "f:/f@3+26", "m:\r\n"}, "hex length line, range, CR LF"},
        {true, 0, {}, "zero length: nothing, a 0 line would end the body"},
        {true, 4096, {"m:1000\r\n", "f:/f@3+4096", "m:\r\n"}, "no leading zeros"},
        {true, 0x1234567890LL, {"m:1234567890\r\n", "f:/f@3+78187493520", "m:\r\n"}, "64-bit lengths"},
        {false, 26, {"f:/f@3+26"}, "unframed"},
        {false, 0, {}, "unframed and empty: nothing"},
    };
    for (const auto &r : rows) {
        ConnectionFixture f;
        f.con.response.transfer_encoding = r.chunked ? HTTP_TRANSFER_ENCODING_CHUNKED : 0;
        BufferPtr fn(buffer_init_string("/f"));
        EXPECT_EQ(0, http_chunk_append_file(nullptr, &f.con, fn.get(), 3, r.len)) << r.why;
        EXPECT_EQ(r.expect, describe(f.con.write_queue)) << r.why;
    }
    BufferPtr fn(buffer_init_string("/f"));
    EXPECT_EQ(-1, http_chunk_append_file(nullptr, nullptr, fn.get(), 0, 1));
}

TEST(Stream, MapsWholeFile) {
    TempDir dir;
    std::string path = dir.path + "/conf";
    std::string empty = dir.path + "/empty";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(11, write(fd, "server.x=1\n", 11));
    close(fd);
    close(open(empty.c_str(), O_CREAT | O_WRONLY, 0600));

    stream s;
    BufferPtr fn(buffer_init_string(path.c_str()));
    ASSERT_EQ(0, stream_open(&s, fn.get()));
    EXPECT_EQ(11, s.size);
    EXPECT_EQ("server.x=1\n", std::string(s.start, static_cast<size_t>(s.size)));
    stream_close(&s);
    EXPECT_EQ(nullptr, s.start);

    BufferPtr efn(buffer_init_string(empty.c_str()));
    EXPECT_EQ(-1, stream_open(&s, efn.get())) << "an empty file cannot be mapped";
    EXPECT_EQ(0, s.size);
    EXPECT_EQ(nullptr, s.start);

    BufferPtr missing(buffer_init_string((dir.path + "/missing").c_str()));
    EXPECT_EQ(-1, stream_open(&s, missing.get()));
    EXPECT_EQ(nullptr, s.start);
}
