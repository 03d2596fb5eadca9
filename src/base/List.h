// Ordered singly linked list of values with 1-based positions and a cursor. Elements are
// stored by value. Released nodes are overwritten with the byte 0xCC before they are freed,
// so that a stale pointer into a released node shows up at once.
#pragma once

#include <cassert>
#include <cstring>
#include <new>
#include <utility>

#include "base/Error.h"

template <typename T>
class List {
 public:
  struct Node {
    Node* next;
    T value;
  };

  List() = default;
  List(const List& other) { CopyFrom(other); }
  List& operator=(const List& other) {
    if (this != &other) {
      Clear();
      CopyFrom(other);
    }
    return *this;
  }
  List(List&& other) noexcept
      : count_(other.count_), begin_(other.begin_), end_(other.end_), current_(other.current_) {
    other.count_ = 0;
    other.begin_ = other.end_ = other.current_ = nullptr;
  }
  List& operator=(List&& other) noexcept {
    if (this != &other) {
      Clear();
      count_ = other.count_;
      begin_ = other.begin_;
      end_ = other.end_;
      current_ = other.current_;
      other.count_ = 0;
      other.begin_ = other.end_ = other.current_ = nullptr;
    }
    return *this;
  }
  ~List() { Clear(); }

  int NumberOfElements() const { return count_; }
  bool Empty() const { return count_ == 0; }

  // First element; the cursor moves to the second node.
  T First() {
    assert(begin_ != nullptr && "Begin!=NULL");
    current_ = begin_->next;
    return begin_->value;
  }
  // Element at the cursor (or nullptr when the cursor is past the end); the cursor advances.
  T* Next() {
    if (current_ == nullptr) return nullptr;
    T* v = &current_->value;
    current_ = current_->next;
    return v;
  }
  // The n-th element (1-based); the cursor is left on that node.
  T& GoTo(int n) {
    assert(n >= 1 && n <= count_);
    Node* p = begin_;
    for (int i = 1; i < n; ++i) p = p->next;
    current_ = p;
    return p->value;
  }

  int Add(const T& value) {
    Node* node = NewNode(value, "# Error: List::Add, Allocate error\n");
    if (end_ == nullptr) {
      begin_ = end_ = node;
    } else {
      end_->next = node;
      end_ = node;
    }
    return ++count_;
  }

  int InsertAt(int n, const T& value) {
    if (n < 1 || n > count_ + 1) return -1;
    Node* node = NewNode(value, "# Error: List::InsertAt, Allocate error\n");
    if (n == 1) {
      node->next = begin_;
      begin_ = node;
      if (end_ == nullptr) end_ = node;
    } else {
      Node* prev = begin_;
      for (int i = 1; i < n - 1; ++i) prev = prev->next;
      node->next = prev->next;
      prev->next = node;
      if (prev == end_) end_ = node;
    }
    return ++count_;
  }

  int Delete(int n) {
    if (n <= 0 || n > count_) return -1;
    Node* victim;
    if (n == 1) {
      victim = begin_;
      begin_ = victim->next;
      if (end_ == victim) end_ = nullptr;
    } else {
      Node* prev = begin_;
      for (int i = 1; i < n - 1; ++i) prev = prev->next;
      victim = prev->next;
      prev->next = victim->next;
      if (end_ == victim) end_ = prev;
    }
    if (current_ == victim) current_ = victim->next;
    Release(victim);
    return --count_;
  }

  // Unlinks and releases a node of this list.
  void Remove(Node* node) {
    assert(node != nullptr && "Temp != NULL");
    Node* prev = nullptr;
    for (Node* p = begin_; p != nullptr; prev = p, p = p->next) {
      if (p != node) continue;
      if (prev == nullptr) {
        begin_ = p->next;
      } else {
        prev->next = p->next;
      }
      if (end_ == p) end_ = prev;
      if (current_ == p) current_ = p->next;
      Release(p);
      --count_;
      return;
    }
  }

  int Clear() {
    Node* p = begin_;
    while (p != nullptr) {
      Node* next = p->next;
      Release(p);
      p = next;
    }
    count_ = 0;
    begin_ = end_ = current_ = nullptr;
    return 0;
  }

  // Reorders by key(element, reference): ascending for order 1, descending for order -1.
  // Selection of the strict minimum: among equal keys the one nearest the front is taken first.
  template <typename Ref>
  int Sort(double (*key)(const T&, const Ref&), const Ref& reference, int order) {
    assert((order == 1 || order == -1) && "Order==1 || Order ==-1");
    assert(key != nullptr && "fMatch != NULL");
    if (count_ == 0) return 0;
    List sorted;
    while (begin_ != nullptr) {
      Node* best = nullptr;
      double bestKey = 1e30;
      for (Node* p = begin_; p != nullptr; p = p->next) {
        const double k = key(p->value, reference);
        if (k < bestKey) {
          bestKey = k;
          best = p;
        }
      }
      if (best == nullptr) best = begin_;  // every key is at or above 1e30
      if (order == -1) {
        sorted.InsertAt(1, best->value);
      } else {
        sorted.Add(best->value);
      }
      Remove(best);
    }
    *this = std::move(sorted);
    return count_;
  }

  // Copy of the element with the smallest key (strictly below the best so far, starting at 1e10).
  template <typename Ref>
  T FindMin(double (*key)(const T&, const Ref&), const Ref& reference) {
    assert(begin_ != nullptr && "Begin!=NULL");
    Node* best = begin_;
    double bestKey = 1e10;
    for (current_ = begin_; current_ != nullptr; current_ = current_->next) {
      const double k = key(current_->value, reference);
      if (k < bestKey) {
        bestKey = k;
        best = current_;
      }
    }
    return best->value;
  }

  Node* BeginNode() const { return begin_; }
  Node* EndNode() const { return end_; }

  // Range-for support over the stored values, front to back.
  struct Iterator {
    Node* p;
    T& operator*() const { return p->value; }
    T* operator->() const { return &p->value; }
    Iterator& operator++() {
      p = p->next;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return p != o.p; }
    bool operator==(const Iterator& o) const { return p == o.p; }
  };
  struct ConstIterator {
    const Node* p;
    const T& operator*() const { return p->value; }
    const T* operator->() const { return &p->value; }
    ConstIterator& operator++() {
      p = p->next;
      return *this;
    }
    bool operator!=(const ConstIterator& o) const { return p != o.p; }
    bool operator==(const ConstIterator& o) const { return p == o.p; }
  };
  Iterator begin() { return {begin_}; }
  Iterator end() { return {nullptr}; }
  ConstIterator begin() const { return {begin_}; }
  ConstIterator end() const { return {nullptr}; }

  T& Front() {
    assert(begin_ != nullptr);
    return begin_->value;
  }
  T& Back() {
    assert(end_ != nullptr);
    return end_->value;
  }

 private:
  static Node* NewNode(const T& value, const char* message) {
    Node* node = static_cast<Node*>(::operator new(sizeof(Node), std::nothrow));
    if (node == nullptr) Fail(ExitCode::kNoMemory, message);
    node->next = nullptr;
    new (&node->value) T(value);
    return node;
  }
  static void Release(Node* node) {
    node->value.~T();
    std::memset(static_cast<void*>(node), 0xCC, sizeof(Node));
    ::operator delete(static_cast<void*>(node));
  }
  void CopyFrom(const List& other) {
    for (const Node* p = other.begin_; p != nullptr; p = p->next) Add(p->value);
  }

  int count_ = 0;
  Node* begin_ = nullptr;
  Node* end_ = nullptr;
  Node* current_ = nullptr;
};
