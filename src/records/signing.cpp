/*
 * Turns already parsed JSON values into rich-text marks, nodes and documents, leaving the field
 * rules to each struct's json_record table.
 */
#include "records/signing.h"

namespace zephrin::records {

ErrorOr<TiptapMark> tiptap_mark_from_value(Json const& value) { return json::read_value<TiptapMark>(value); }

ErrorOr<TiptapNode> tiptap_node_from_value(Json const& value) { return json::read_value<TiptapNode>(value); }

ErrorOr<TiptapDocument> tiptap_document_from_value(Json const& value)
{
    return json::read_value<TiptapDocument>(value);
}

} // namespace zephrin::records
