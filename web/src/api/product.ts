import { client } from './client';

/** A page of a list endpoint (items may be null when the page is empty). */
export interface PageData<T> {
  items: T[] | null;
  total: number;
  page: number;
  page_size: number;
}

export interface PageParams {
  page?: number;
  page_size?: number;
  keyword?: string;
}

/** A product row; identifiers are decimal strings, nullable columns null. */
export interface Product {
  id: string;
  tenant_id?: string;
  product_code: string;
  product_name: string;
  short_name?: string | null;
  pinyin_name?: string | null;
  category_id?: string | null;
  brand_id?: string | null;
  unit_id?: string | null;
  spec?: string | null;
  cost_price: number;
  retail_price: number;
  member_price: number;
  wholesale_price: number;
  min_stock: number;
  max_stock: number;
  shelf_life_days?: string | number | null;
  batch_enabled?: number;
  status?: number;
  main_image_url?: string | null;
  extra_fields?: string | null;
  is_active?: number;
  created_at?: string;
  updated_at?: string;
  deleted_at?: string | null;
}

export interface Barcode {
  id: string;
  product_id: string;
  barcode: string;
  barcode_type?: string | null;
  created_at?: string;
}

export interface ProductImage {
  id: string;
  image_url: string;
  is_main?: number;
  sort_order?: number;
}

export interface ProductDetail {
  product: Product;
  barcodes: Barcode[] | null;
  images: ProductImage[] | null;
}

export interface Category {
  id: string;
  category_name: string;
  parent_id: string;
  sort_order: number;
  created_at?: string;
  updated_at?: string;
}

export interface CategoryNode extends Category {
  children?: CategoryNode[];
}

export interface Brand {
  id: string;
  brand_name: string;
  sort_order: number;
  created_at?: string;
}

export interface Unit {
  id: string;
  unit_name: string;
  sort_order: number;
  created_at?: string;
}

export interface LastPurchasePrice {
  product_id: string;
  warehouse_id: string;
  cost_price: number;
  doc_no: string;
  created_at: string;
  found: boolean;
}

export const listProducts = (params: PageParams) => client.get<PageData<Product>>('/products', { params });
export const listDeletedProducts = (params: PageParams) =>
  client.get<PageData<Product>>('/products/recycle-bin', { params });
export const getProduct = (id: string) => client.get<ProductDetail>(`/products/${id}`);
export const createProduct = (body: Record<string, unknown>) => client.post<Product>('/products', body);
export const updateProduct = (id: string, body: Record<string, unknown>) => client.put<Product>(`/products/${id}`, body);
export const deleteProduct = (id: string) => client.delete<null>(`/products/${id}`);
export const restoreProduct = (id: string) => client.post<null>(`/products/${id}/restore`);
export const purgeProduct = (id: string) => client.delete<null>(`/products/${id}/permanent`);
export const addBarcode = (id: string, barcode: string) => client.post<Barcode>(`/products/${id}/barcodes`, { barcode });
export const deleteBarcode = (id: string, barcodeId: string) => client.delete<null>(`/products/${id}/barcodes/${barcodeId}`);
export const getLastPurchasePrice = (id: string, warehouseId?: string) =>
  client.get<LastPurchasePrice>(`/products/${id}/last-purchase-price`, {
    params: warehouseId ? { warehouse_id: warehouseId } : undefined,
  });

export const getCategoryTree = () => client.get<CategoryNode[] | null>('/categories/tree');
export const createCategory = (body: { category_name: string; sort_order: number; parent_id: string }) =>
  client.post<Category>('/categories', body);
export const updateCategory = (id: string, body: { category_name: string; sort_order: number }) =>
  client.put<Category>(`/categories/${id}`, body);
export const deleteCategory = (id: string) => client.delete<null>(`/categories/${id}`);

export const listBrands = () => client.get<Brand[] | null>('/brands');
export const createBrand = (body: { brand_name: string; sort_order: number }) => client.post<Brand>('/brands', body);
export const updateBrand = (id: string, body: { brand_name: string; sort_order: number }) =>
  client.put<Brand>(`/brands/${id}`, body);
export const deleteBrand = (id: string) => client.delete<null>(`/brands/${id}`);

export const listUnits = () => client.get<Unit[] | null>('/units');
export const createUnit = (body: { unit_name: string; sort_order: number }) => client.post<Unit>('/units', body);
export const updateUnit = (id: string, body: { unit_name: string; sort_order: number }) =>
  client.put<Unit>(`/units/${id}`, body);
export const deleteUnit = (id: string) => client.delete<null>(`/units/${id}`);
