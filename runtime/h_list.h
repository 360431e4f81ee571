// Mutex-guarded doubly linked list that owns heap blocks.
#pragma once

struct LINKED_NODE {
  LINKED_NODE* p_next;
  LINKED_NODE* p_previous;
  void* p_data;
};

struct LINKED_LIST {
  LINKED_NODE* p_first_node;
  LINKED_NODE* p_last_node;
  void* list_semMutex;
};

LINKED_LIST* h_list_create();
// The list takes ownership of data (freed with free()).
int h_list_add_tail(LINKED_LIST* list, void* data);
void h_list_free(LINKED_LIST* list);
