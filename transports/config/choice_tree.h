#pragma once
// A small tree of named choices, walked level by level by the chooser: each
// node is a level (its name is the level's title), each entry a choice whose
// key leads to the next level. A choice whose child is the terminal node
// completes a path. Nodes are counted and shared through ChoiceNodePtr; all of
// it lives on the user-interface thread.
#include <map>
#include <string>
#include <vector>

#include "runtime/ref_counted.h"

struct ChoiceEntry {
    std::string key;      // what a path records; compared byte for byte
    std::string display;  // what the user sees

    bool operator==(const ChoiceEntry&) const = default;
};

class ChoiceNode;

// A handle holding one count of a node, or null.
class ChoiceNodePtr {
  public:
    ChoiceNodePtr() = default;
    // Takes the node and adds one count.
    ChoiceNodePtr(ChoiceNode* node);  // NOLINT: implicit like a pointer
    ChoiceNodePtr(const ChoiceNodePtr& other);
    ChoiceNodePtr& operator=(const ChoiceNodePtr& other);
    ~ChoiceNodePtr();

    // A handle to a new node made by the node's clone.
    static ChoiceNodePtr clone_of(ChoiceNode* node);

    // These forward to the node; the handle must be valid.
    std::string name() const;
    std::vector<ChoiceEntry>::const_iterator begin() const;
    std::vector<ChoiceEntry>::const_iterator end() const;
    ChoiceNodePtr find(const std::string& key) const;

    // By name, not identity: any node called "*TERMINAL*" completes a path.
    bool is_terminal() const;
    bool is_valid() const { return node_ != nullptr; }
    ChoiceNode* get() const { return node_; }

  private:
    ChoiceNode* node_ = nullptr;
};

class ChoiceNode : public RefCounted {
  public:
    explicit ChoiceNode(std::string name) : name_(std::move(name)) {}
    // Copies the name only.
    ChoiceNode(const ChoiceNode& other) : RefCounted(), name_(other.name_) {}
    ~ChoiceNode() override = default;

    virtual ChoiceNode* clone() const = 0;
    virtual std::string name() const { return name_; }
    virtual std::vector<ChoiceEntry>::const_iterator begin() const = 0;
    virtual std::vector<ChoiceEntry>::const_iterator end() const = 0;
    virtual ChoiceNodePtr find(const std::string& key) const = 0;

  protected:
    // Extra references a node made by copying keeps to the children it received.
    std::vector<ChoiceNodePtr> held_children;

  private:
    std::string name_;
};

inline constexpr const char* kTerminalNodeName = "*TERMINAL*";

class TerminalNode : public ChoiceNode {
  public:
    TerminalNode() : ChoiceNode(kTerminalNodeName) {}

    ChoiceNode* clone() const override { return new TerminalNode; }
    std::vector<ChoiceEntry>::const_iterator begin() const override { return none_.begin(); }
    std::vector<ChoiceEntry>::const_iterator end() const override { return none_.end(); }
    ChoiceNodePtr find(const std::string&) const override { return {}; }

  private:
    static const std::vector<ChoiceEntry> none_;
};

// The process-wide terminal node, the child of every leaf choice.
extern const ChoiceNodePtr terminal_node;

class BranchNode : public ChoiceNode {
  public:
    explicit BranchNode(std::string name) : ChoiceNode(std::move(name)) {}
    // The source's name and, through copy_children_from, its entries and children.
    explicit BranchNode(const ChoiceNode& source);

    ChoiceNode* clone() const override { return new BranchNode(*this); }
    std::vector<ChoiceEntry>::const_iterator begin() const override { return entries_.begin(); }
    std::vector<ChoiceEntry>::const_iterator end() const override { return entries_.end(); }
    ChoiceNodePtr find(const std::string& key) const override;

    // False, and nothing changes, when the key is already there.
    bool insert(ChoiceEntry entry, ChoiceNodePtr child);
    bool add(const std::string& key, const std::string& display, ChoiceNodePtr child);
    // The first entry with a key wins.
    void copy_children_from(const ChoiceNode& source);

  private:
    BranchNode(const BranchNode& other) : BranchNode(static_cast<const ChoiceNode&>(other)) {}

    std::vector<ChoiceEntry> entries_;
    std::map<std::string, ChoiceNodePtr> children_;
};
