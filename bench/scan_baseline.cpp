// scan_baseline DIR [THREADS]
//
// The physical floor of a first scan: walks DIR and, for every regular file,
// reads and SHA-256s exactly the bytes the content hash needs (the first and
// last 64 KiB, or the whole file when it is at most 128 KiB, plus its size as
// text). Nothing is stored. Prints one JSON line with files, bytes, seconds
// and files_per_s, so a scanner's rate can be taken as a ratio of this one.
//
// THREADS (default 4) matches the number of files the scanner keeps in flight,
// so both sides are allowed the same overlap of disk reads and hashing.

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long long kPartBytes = 64 * 1024;
constexpr long long kWholeLimit = 128 * 1024;

// Returns the bytes read, or -1 when the file could not be hashed.
long long hashOne(const std::string &path, long long size, std::vector<unsigned char> &buffer)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long long want = size <= kWholeLimit ? size : 2 * kPartBytes;
    buffer.resize(size_t(want));
    auto readAt = [&](unsigned char *into, long long count, long long offset) {
        long long done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd, into + done, size_t(count - done), off_t(offset + done));
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    };
    bool ok = size <= kWholeLimit ? readAt(buffer.data(), size, 0)
                                  : readAt(buffer.data(), kPartBytes, 0)
                                        && readAt(buffer.data() + kPartBytes, kPartBytes, size - kPartBytes);
    ::close(fd);
    if (!ok)
        return -1;
    const std::string sizeText = std::to_string(size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1
         && EVP_DigestUpdate(ctx, buffer.data(), size_t(want)) == 1
         && EVP_DigestUpdate(ctx, sizeText.data(), sizeText.size()) == 1
         && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? want : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: scan_baseline DIR [THREADS]\n");
        return 2;
    }
    const int threads = argc == 3 ? std::max(1, std::atoi(argv[2])) : 4;
    const auto start = std::chrono::steady_clock::now();

    // The walk is part of the work the scanner also does, so it is timed; it
    // is done first, then the list is hashed by the workers.
    struct Entry
    {
        std::string path;
        long long size;
    };
    std::vector<Entry> entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(argv[1], error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::error_code statError;
        if (it->is_regular_file(statError))
            entries.push_back({it->path().string(), (long long)it->file_size(statError)});
    }
    if (error) {
        std::fprintf(stderr, "walk failed: %s\n", error.message().c_str());
        return 1;
    }

    std::atomic<size_t> next{0};
    std::atomic<long long> bytes{0};
    std::atomic<long long> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&]() {
            std::vector<unsigned char> buffer;
            for (size_t i = next++; i < entries.size(); i = next++) {
                const long long n = hashOne(entries[i].path, entries[i].size, buffer);
                if (n < 0)
                    ++failed;
                else
                    bytes += n;
            }
        });
    }
    for (auto &worker : workers)
        worker.join();

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"files\":%zu,\"failed\":%lld,\"bytes\":%lld,\"threads\":%d,\"seconds\":%.4f,\"files_per_s\":%.1f}\n",
                entries.size(), failed.load(), bytes.load(), threads, seconds,
                seconds > 0 ? double(entries.size()) / seconds : 0.0);
    return failed.load() == 0 ? 0 : 1;
}
