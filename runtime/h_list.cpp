/*
 * Keeps heap blocks in insertion order on a doubly linked list, with a mutex created alongside it
 * guarding the links. Appending hands a block to the list, and freeing the list releases the
 * blocks, the nodes, the mutex and the list itself.
 */
#include "runtime/h_list.h"

#include <cstdlib>

#include "runtime/sys_os.h"

LINKED_LIST* h_list_create() {
  auto* list = static_cast<LINKED_LIST*>(calloc(1, sizeof(LINKED_LIST)));
  if (!list) return nullptr;
  list->list_semMutex = sys_os_create_mutex();
  return list;
}

int h_list_add_tail(LINKED_LIST* list, void* data) {
  // On a 0 return nothing was linked, and data still belongs to the caller.
  if (!list || !data) return 0;
  auto* node = static_cast<LINKED_NODE*>(calloc(1, sizeof(LINKED_NODE)));
  if (!node) return 0;
  node->p_data = data;
  SysLock lock(list->list_semMutex);
  node->p_previous = list->p_last_node;
  if (list->p_last_node) list->p_last_node->p_next = node;
  else list->p_first_node = node;
  list->p_last_node = node;
  return 1;
}

void h_list_free(LINKED_LIST* list) {
  if (!list) return;
  sys_os_mutex_enter(list->list_semMutex);
  LINKED_NODE* node = list->p_first_node;
  while (node) {
    // The link is read before free(node), because the node's memory is gone afterwards.
    LINKED_NODE* next = node->p_next;
    free(node->p_data);
    free(node);
    node = next;
  }
  list->p_first_node = list->p_last_node = nullptr;
  sys_os_mutex_leave(list->list_semMutex);
  sys_os_destroy_mutex(list->list_semMutex);
  free(list);
}
