// run_list.h: a sequence that grows at its end, held in runs of a fixed
// number of items so that copies share what can no longer change: an
// object's points (PointList, scene.h) and a mesh's faces (FaceList).
//
// Threads: plain values; a full run is shared read-only between copies.

#ifndef QVX_SERVER_SCENE_RUN_LIST_H_
#define QVX_SERVER_SCENE_RUN_LIST_H_

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

// Items (an object's points, a mesh's faces) in the order received, held in
// runs of kRunPoints.
// A full run never changes again, so copies of a list share their full
// runs; only the last, partly filled run is each list's own, and a copy
// copies it (at most kRunPoints points). Reads as a sequence: size(),
// operator[], begin() / end().
template <class T>
class RunList {
 public:
  static constexpr std::size_t kRunPoints = 4096;  // 112 KiB of points, 48 of faces
  // A run of at most this many points has room for exactly its points.
  static constexpr std::size_t kExactRunPoints = 512;
  using Run = std::vector<T>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++index_;
      return was;
    }
    bool operator==(const const_iterator& other) const {
      return index_ == other.index_;
    }

   private:
    friend class RunList;
    const_iterator(const RunList* list, std::size_t index)
        : list_(list), index_(index) {}
    const RunList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Every run before the last holds exactly kRunPoints points.
  const T& operator[](std::size_t i) const {
    const std::size_t run = i / kRunPoints;
    return run < full_.size() ? (*full_[run])[i % kRunPoints]
                              : tail_[i % kRunPoints];
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  void append(const T* points, std::size_t count) {
    while (count > 0) {
      // At least one item each time round, whatever the tail holds: the
      // loop ends after `count` items even if a full run were never sealed
      // below (the runs' checks then fail, instead of a test that never
      // ends).
      const std::size_t take =
          std::min(count, kRunPoints - tail_.size() % kRunPoints);
      // A run holds exactly its items while it is short, as most objects'
      // are (grown by doubling, up to half of its room would be unused),
      // then doubles, so that a long object's appends stay linear.
      const std::size_t need = tail_.size() + take;
      if (need > tail_.capacity()) {
        tail_.reserve(need <= kExactRunPoints
                          ? need
                          : std::min(kRunPoints,
                                     std::max(need, 2 * tail_.capacity())));
      }
      tail_.insert(tail_.end(), points, points + take);
      points += take;
      count -= take;
      size_ += take;
      if (tail_.size() == kRunPoints) {
        // Full: it never changes again, so copies of this list may share it.
        full_.push_back(std::make_shared<const Run>(std::move(tail_)));
        tail_ = Run();
      }
    }
  }

  // Room in the unfinished run, in points, for tests of how it grows.
  std::size_t tail_room() const { return tail_.capacity(); }
  // The full runs, for tests that check what copies share.
  const std::vector<std::shared_ptr<const Run>>& full_runs() const {
    return full_;
  }

 private:
  std::vector<std::shared_ptr<const Run>> full_;
  Run tail_;  // fewer than kRunPoints points
  std::size_t size_ = 0;
};

#endif  // QVX_SERVER_SCENE_RUN_LIST_H_
