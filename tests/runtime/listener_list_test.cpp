#include "runtime/listener_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace brem {
namespace {

TEST(ListenerList, CallsInOrderAndSkipsWhatANotificationRemoved) {
  ListenerList list;
  std::string calls;
  ListenerList::Id second = 0;
  ListenerList::Id added = 0;
  list.add([&] {
    calls += "a";
    list.remove(second);                                      // not called in this round
    if (!added) added = list.add([&] { calls += "n"; });      // called from the next round on
  });
  second = list.add([&] { calls += "b"; });
  list.add([&] { calls += "c"; });

  list.notify();
  EXPECT_EQ(calls, "ac");
  list.notify();
  EXPECT_EQ(calls, "acacn");
  list.remove(added);
  list.remove(added);  // unknown ids are ignored
  list.notify();
  EXPECT_EQ(calls, "acacnac");
}

TEST(ListenerList, AListenerMayDestroyTheList) {
  auto list = std::make_unique<ListenerList>();
  int later = 0;
  list->add([&] { list.reset(); });
  list->add([&] { ++later; });
  list->notify();
  EXPECT_FALSE(list);
  EXPECT_EQ(later, 0);
}

}  // namespace
}  // namespace brem
