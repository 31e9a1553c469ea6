/*
 * Counted handles add one count on taking a node and release it when dropped; a branch keeps its
 * entries in insertion order for the chooser and a key map for find.
 */
#include "transports/config/choice_tree.h"

const std::vector<ChoiceEntry> TerminalNode::none_;
const ChoiceNodePtr terminal_node(new TerminalNode);

ChoiceNodePtr::ChoiceNodePtr(ChoiceNode* node) : node_(node) {
    add_ref(node_);
}

ChoiceNodePtr::ChoiceNodePtr(const ChoiceNodePtr& other) : node_(other.node_) {
    add_ref(node_);
}

// The new node's count is taken before the old one is released, so an other handle that lives
// inside the old node is read while it is still valid.
ChoiceNodePtr& ChoiceNodePtr::operator=(const ChoiceNodePtr& other) {
    if (node_ == other.node_)
        return *this;
    ChoiceNode* old = node_;
    node_ = other.node_;
    add_ref(node_);
    release(old);
    return *this;
}

ChoiceNodePtr::~ChoiceNodePtr() {
    release(node_);
}

ChoiceNodePtr ChoiceNodePtr::clone_of(ChoiceNode* node) {
    return ChoiceNodePtr(node->clone());
}

std::string ChoiceNodePtr::name() const {
    return node_->name();
}

std::vector<ChoiceEntry>::const_iterator ChoiceNodePtr::begin() const {
    return node_->begin();
}

std::vector<ChoiceEntry>::const_iterator ChoiceNodePtr::end() const {
    return node_->end();
}

ChoiceNodePtr ChoiceNodePtr::find(const std::string& key) const {
    return node_->find(key);
}

bool ChoiceNodePtr::is_terminal() const {
    return node_ && node_->name() == kTerminalNodeName;
}

BranchNode::BranchNode(const ChoiceNode& source) : ChoiceNode(source) {
    copy_children_from(source);
}

ChoiceNodePtr BranchNode::find(const std::string& key) const {
    auto it = children_.find(key);
    return it == children_.end() ? ChoiceNodePtr() : it->second;
}

// On a duplicate key the by-value child is dropped at return, taking back the count the caller
// passed in.
bool BranchNode::insert(ChoiceEntry entry, ChoiceNodePtr child) {
    if (children_.count(entry.key))
        return false;
    children_.emplace(entry.key, std::move(child));
    entries_.push_back(std::move(entry));
    return true;
}

bool BranchNode::add(const std::string& key, const std::string& display, ChoiceNodePtr child) {
    return insert(ChoiceEntry{key, display}, std::move(child));
}

// Every child the source lists gets a count in held_children, even one whose key insert refuses,
// and another in the key map when it is inserted.
void BranchNode::copy_children_from(const ChoiceNode& source) {
    for (auto it = source.begin(); it != source.end(); ++it) {
        ChoiceNodePtr child = source.find(it->key);
        held_children.push_back(child);
        insert(*it, child);
    }
}
