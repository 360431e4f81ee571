#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "runtime/h_list.h"
#include "runtime/ppstack.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "tests/unit/common/test_util.h"

namespace {

struct Unit {
  char bytes[40];
};

TEST(Pool, PopsExactlyNThenRestoresInAnyOrder) {
  const uint32_t n = 10;
  PPS_CTX* pool = pps_ctx_fl_init(n, sizeof(Unit));
  ASSERT_NE(nullptr, pool);
  std::vector<void*> units;
  for (uint32_t i = 0; i < n; i++) {
    void* u = pps_fl_pop(pool);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(i, pps_get_index(pool, u));  // address order
    units.push_back(u);
  }
  EXPECT_EQ(nullptr, pps_fl_pop(pool));
  std::shuffle(units.begin(), units.end(), std::mt19937(7));
  for (size_t i = 0; i < units.size(); i++) EXPECT_EQ(1, i % 2 ? pps_fl_push(pool, units[i]) : pps_fl_push_tail(pool, units[i]));
  EXPECT_EQ(n, pps_node_count(pool));
  pps_fl_free(pool);
}

TEST(Pool, DoubleAndForeignPushesAreRefusedAndLogged) {
  LogCapture log(HT_LOG_WARN);
  PPS_CTX* pool = pps_ctx_fl_init(4, sizeof(Unit));
  pps_fl_pop(pool);
  void* u = pps_fl_pop(pool);  // index 1
  EXPECT_EQ(1, pps_fl_push(pool, u));
  EXPECT_EQ(0, pps_fl_push(pool, u));
  EXPECT_TRUE(log.contains("pps_fl_push, unit node 1 already in freelist !!!"));
  EXPECT_EQ(3u, pps_node_count(pool));

  Unit outside;
  EXPECT_EQ(0, pps_fl_push_tail(pool, &outside));
  EXPECT_TRUE(log.contains("pps_fl_push_tail, unit ptr error!!!"));
  EXPECT_EQ(0, pps_fl_push(pool, nullptr));
  EXPECT_EQ(3u, pps_node_count(pool));
  pps_fl_free(pool);
}

TEST(Pool, IndexLookupsAndBounds) {
  LogCapture log(HT_LOG_WARN);
  const uint32_t n = 5;
  PPS_CTX* pool = pps_ctx_fl_init(n, sizeof(Unit));
  char* first = static_cast<char*>(pps_get_node_by_index(pool, 0));
  char* last = static_cast<char*>(pps_get_node_by_index(pool, n - 1));
  EXPECT_EQ(0u, pps_get_index(pool, first));
  EXPECT_EQ(n - 1, pps_get_index(pool, last));
  EXPECT_EQ(1, pps_safe_node(pool, last));

  EXPECT_EQ(PPS_INVALID_INDEX, pps_get_index(pool, first + 4));
  EXPECT_TRUE(log.contains("pps_get_index, unit ptr error,pps_ctx["));
  EXPECT_TRUE(log.contains("offset[0x00000004],like entry[0]"));

  EXPECT_EQ(nullptr, pps_get_node_by_index(pool, n));
  EXPECT_TRUE(log.contains("pps_get_node_by_index, index [5]error!!!"));
  std::string before = log.text();
  EXPECT_EQ(nullptr, pps_get_node_by_index(pool, PPS_INVALID_INDEX));
  EXPECT_EQ(before, log.text());
  pps_fl_free(pool);
}

TEST(Pool, UsedListAddDelAndWalk) {
  LogCapture log(HT_LOG_WARN);
  PPS_CTX* pool = pps_ctx_fl_init(6, sizeof(Unit));
  PPS_CTX* used = pps_ul_init(pool);
  EXPECT_EQ(0, pps_ul_del(used, pps_get_node_by_index(pool, 0)));
  EXPECT_TRUE(log.contains("pps_used_node, used list is empty!!!"));

  void* in_free_list = pps_get_node_by_index(pool, 5);
  EXPECT_EQ(0, pps_ul_add(used, in_free_list));  // not detached

  std::vector<void*> taken;
  for (int i = 0; i < 4; i++) {
    taken.push_back(pps_fl_pop(pool));
    EXPECT_EQ(1, pps_ul_add(used, taken.back()));
  }
  EXPECT_EQ(0, pps_ul_add(used, taken[0]));  // already in a used list

  // Remove the current unit while walking, after taking the next one.
  std::vector<uint32_t> order;
  void* cur = pps_lookup_start(used);
  while (cur) {
    void* next = pps_lookup_next(used, cur);
    order.push_back(pps_get_index(pool, cur));
    if (order.size() == 2) {
      EXPECT_EQ(1, pps_ul_del(used, cur));
    }
    cur = next;
  }
  pps_lookup_end(used);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), order);
  EXPECT_EQ(3u, used->node_num);
  EXPECT_EQ(0, pps_ul_del(used, taken[1]));  // already detached
  EXPECT_EQ(1, pps_fl_push(pool, taken[1]));
  pps_ul_free(used);
  pps_fl_free(pool);
}

TEST(SysBuf, SizingAndHdrvRelease) {
  sys_buf_deinit();
  ASSERT_EQ(1, sys_buf_init(0, 2));  // U = 16, B = 36
  EXPECT_EQ(36u + 64u, pps_node_count(net_buf_pool()));
  EXPECT_EQ(8u * 100u, pps_node_count(hdrv_buf_pool()));

  char* small = net_buf_alloc(2048);
  char* large = net_buf_alloc(2049);
  EXPECT_EQ(1, pps_safe_node(net_buf_pool(), small));
  EXPECT_EQ(0, pps_safe_node(net_buf_pool(), large));
  net_buf_release(small);
  net_buf_release(large);
  EXPECT_EQ(100u, pps_node_count(net_buf_pool()));

  PPS_CTX lines;
  pps_ul_init_nm(hdrv_buf_pool(), &lines, 0);
  for (int i = 0; i < 5; i++) {
    HDRV* h = hdrv_buf_get_idle();
    snprintf(h->header, sizeof(h->header), "h%d", i);
    pps_ul_add(&lines, h);
  }
  EXPECT_EQ(795u, pps_node_count(hdrv_buf_pool()));
  hdrv_ctx_free(&lines);
  EXPECT_EQ(800u, pps_node_count(hdrv_buf_pool()));
  EXPECT_EQ(0u, lines.node_num);
  sys_buf_deinit();
}

TEST(HList, OwnsItsBlocks) {
  LINKED_LIST* list = h_list_create();
  EXPECT_EQ(0, h_list_add_tail(list, nullptr));
  char dummy;
  EXPECT_EQ(0, h_list_add_tail(nullptr, &dummy));
  for (int i = 0; i < 3; i++) EXPECT_EQ(1, h_list_add_tail(list, malloc(16)));
  int count = 0;
  for (LINKED_NODE* n = list->p_first_node; n; n = n->p_next) count++;
  EXPECT_EQ(3, count);
  h_list_free(list);  // LeakSanitizer checks the blocks are gone
}

}  // namespace
