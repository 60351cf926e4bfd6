#pragma once

#include "platform/com/ComObject.h"
#include "platform/com/TaskMem.h"

#include <gtest/gtest.h>

// Proves after each test that every task-allocated block was freed and every object released.
class ComLeakCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        _blocks = CoTaskMemLiveBlocks();
        _objects = ComLiveObjects();
    }
    void TearDown() override {
        EXPECT_EQ(CoTaskMemLiveBlocks(), _blocks) << "task-allocated blocks leaked";
        EXPECT_EQ(ComLiveObjects(), _objects) << "COM objects not released";
    }

  private:
    long _blocks = 0;
    long _objects = 0;
};
