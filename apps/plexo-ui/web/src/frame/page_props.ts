// What the router hands every page: the path's named parts and the query's checked values. A leaf
// module, so a page can name its props without importing the route table that loads it.
export interface PageProps {
  params: Record<string, string>;
  search: Record<string, unknown>;
}
