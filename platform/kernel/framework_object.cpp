/*
 * Keeps a tree of objects, each with an optional parent, an optional zero-filled context and
 * cleanup and destroy callbacks, with every parent's children list under one process-wide lock.
 * deleteObject marks the object, deletes its children newest first, runs cleanup, teardown and
 * destroy, unlinks it from its parent and frees it. The execution level and the being-deleted
 * state are looked up through the parent chain.
 */
#include "platform/kernel/framework_object.h"

#include "platform/kernel/level.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace kplat {

namespace {
std::recursive_mutex gTreeMutex;
}

Object::Object(const ObjectAttributes& attributes, Object* defaultParent)
    : parent_(attributes.parent ? attributes.parent : defaultParent),
      contextSize_(attributes.contextSize),
      cleanup_(attributes.cleanup),
      destroy_(attributes.destroy),
      executionLevel_(attributes.executionLevel)
{
    // With a context size of zero there is no context, and checkContext then rejects every
    // positive size.
    if (contextSize_ > 0)
        context_ = std::calloc(1, contextSize_);
    if (parent_) {
        std::lock_guard lock(gTreeMutex);
        // Refused, so that deleteObject's loop over children can run out.
        if (parent_->deleting_)
            violation("creating a child of an object that is being deleted");
        parent_->children_.push_back(this);
    }
}

Object::~Object() { std::free(context_); }

ExecutionLevel Object::executionLevel() const
{
    // The first explicit level up the chain wins: an inheriting child of a Passive parent reports
    // Passive, and Dispatch applies when no object names one.
    for (const Object* o = this; o; o = o->parent_)
        if (o->executionLevel_ != ExecutionLevel::InheritFromParent)
            return o->executionLevel_;
    return ExecutionLevel::Dispatch;
}

bool Object::beingDeleted() const
{
    std::lock_guard lock(gTreeMutex);
    for (const Object* o = this; o; o = o->parent_)
        if (o->deleting_)
            return true;
    return false;
}

void Object::checkContext(size_t size) const
{
    if (!context_ || contextSize_ < size)
        violation("object context missing or smaller than its type");
}

void Object::deleteObject()
{
    {
        std::lock_guard lock(gTreeMutex);
        // Set first, so that new children are refused and a second delete is caught.
        if (deleting_)
            violation("deleting an object twice");
        deleting_ = true;
    }
    for (;;) {
        Object* child;
        {
            std::lock_guard lock(gTreeMutex);
            // The lock is released around each child's deleteObject, which removes that child from
            // children_; rereading back() each round deletes children newest first.
            if (children_.empty())
                break;
            child = children_.back();
        }
        child->deleteObject();
    }
    if (cleanup_)
        cleanup_(*this);
    teardown();
    if (destroy_)
        destroy_(*this);
    if (parent_) {
        std::lock_guard lock(gTreeMutex);
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    // The object must have been allocated with new.
    delete this;
}

} // namespace kplat
