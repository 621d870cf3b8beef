// SPDX-License-Identifier: MIT
#include "engine/read_ahead.h"
#include "support.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace engine;
using namespace engine::test;
using testkit::make_file;

namespace {

std::string content_of(std::size_t n, std::size_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((seed * 31 + i * 7) % 251);
    return s;
}

std::unique_ptr<ReadJob> job_for(const std::string& name) {
    auto job = std::make_unique<ReadJob>();
    job->dir = plat::CURRENT_DIR;
    job->name = name;
    return job;
}

auto nothing_later = [](std::size_t) -> ReadJob* { return nullptr; };

} // namespace

// What each kind of entry gives: the reading of a small file, a larger one only looked at, and
// for what cannot be sent the reason that its announcement reports.
TEST(ReadAhead, EachEntryGetsWhatItsAnnouncementNeeds) {
    TempDir dir;
    const std::string small = content_of(1000, 1);
    make_file("./small", small);
    make_file("./empty", "");
    make_file("./large", content_of(5000, 2));
    std::filesystem::create_directory("dir");
#ifndef _WIN32
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
#endif
    std::vector<std::unique_ptr<ReadJob>> jobs; // outlives the readers, who may still see them
    ReadAhead reader(4096, 1 << 20);
    std::vector<ReadJob*> batch;
    for (const char* name : {"small", "empty", "large", "gone", "dir", "pipe"}) {
        jobs.push_back(job_for(name));
        batch.push_back(jobs.back().get());
    }
    reader.submit(batch);
    for (auto& job : jobs)
        reader.take(*job, nothing_later);

    EXPECT_TRUE(jobs[0]->read);
    EXPECT_EQ(jobs[0]->content, small);
    EXPECT_EQ(jobs[0]->info.size, 1000);
    EXPECT_EQ(jobs[0]->read_error, 0);
    EXPECT_TRUE(jobs[1]->read);
    EXPECT_EQ(jobs[1]->content, "");
    // Larger than a whole read: its status only, and no handle kept.
    EXPECT_FALSE(jobs[2]->read);
    EXPECT_EQ(jobs[2]->info.size, 5000);
    EXPECT_EQ(jobs[2]->open_error, 0);
    EXPECT_FALSE(jobs[2]->not_regular);
    EXPECT_EQ(jobs[3]->open_error, ENOENT);
#ifndef _WIN32
    // A directory opens for reading here; neither it nor a FIFO (which must not block) is sent.
    EXPECT_TRUE(jobs[4]->not_regular || jobs[4]->open_error != 0);
    EXPECT_TRUE(jobs[5]->not_regular);
    EXPECT_FALSE(jobs[5]->read);
#endif
}

// What is read and not yet taken waits in a buffer of fixed size: a file that finds no room
// there waits for the taker to make some (or is read by the taker), and one that could never
// fit is left to the taker.
TEST(ReadAhead, WhatWaitsStaysWithinItsBuffer) {
    TempDir dir;
    for (int i = 0; i < 4; ++i)
        make_file("./f" + std::to_string(i), content_of(i == 3 ? 3000 : 600, std::size_t(i)));
    std::vector<std::unique_ptr<ReadJob>> jobs;
    ReadAhead reader(4096, 1000);
    std::vector<ReadJob*> batch;
    for (int i = 0; i < 4; ++i) {
        jobs.push_back(job_for("f" + std::to_string(i)));
        batch.push_back(jobs.back().get());
    }
    reader.submit(batch);
    // Only one of 600 bytes fits: the readers wait with the rest until it is taken.
    while (jobs[0]->state.load() != ReadJob::Done)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(jobs[1]->state.load(), ReadJob::Done);
    for (int i = 0; i < 3; ++i) {
        reader.take(*jobs[std::size_t(i)], nothing_later);
        EXPECT_TRUE(jobs[std::size_t(i)]->read) << i;
        EXPECT_EQ(jobs[std::size_t(i)]->content, content_of(600, std::size_t(i))) << i;
    }
    // Left by the readers; the taker, which needs no room, may have read it itself.
    reader.take(*jobs[3], nothing_later);
    EXPECT_EQ(jobs[3]->info.size, 3000);
    if (jobs[3]->read) {
        EXPECT_EQ(jobs[3]->content, content_of(3000, 3));
    }
}

// Many jobs, taken in their order while the readers and the taker share them, each with its
// own file's bytes, through a buffer that holds a few of them at a time; jobs are cleared and
// submitted again as the walk does.
TEST(ReadAhead, JobsTakenInOrderHoldTheirOwnFiles) {
    TempDir dir;
    constexpr int FILES = 2000, WINDOW = 64;
    for (int i = 0; i < FILES; ++i)
        make_file("./f" + std::to_string(i), content_of(std::size_t(i % 300), std::size_t(i)));
    std::vector<std::unique_ptr<ReadJob>> ring;
    ReadAhead reader(4096, 4 << 10);
    for (int i = 0; i < WINDOW; ++i)
        ring.push_back(std::make_unique<ReadJob>());
    std::vector<ReadJob*> batch;
    auto queue = [&](int i) {
        ReadJob& job = *ring[std::size_t(i % WINDOW)];
        job.clear();
        job.dir = plat::CURRENT_DIR;
        job.name = "f" + std::to_string(i);
        batch.push_back(&job);
    };
    for (int i = 0; i < WINDOW; ++i)
        queue(i);
    reader.submit(batch);

    for (int i = 0; i < FILES; ++i) {
        ReadJob& job = *ring[std::size_t(i % WINDOW)];
        reader.take(job, [&](std::size_t k) {
            const int at = i + 1 + int(k);
            return at < FILES && at < i + WINDOW ? ring[std::size_t(at % WINDOW)].get() : nullptr;
        });
        ASSERT_EQ(job.name, "f" + std::to_string(i));
        ASSERT_EQ(job.info.size, i % 300);
        ASSERT_TRUE(job.read);
        ASSERT_EQ(job.content, content_of(std::size_t(i % 300), std::size_t(i))) << i;
        if (i + WINDOW < FILES) {
            queue(i + WINDOW);
            reader.submit(batch);
        }
    }
}
