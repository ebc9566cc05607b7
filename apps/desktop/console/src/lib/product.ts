/** The product id this console signs in for and checks access to. */
export const PRODUCT_ID = 'pontal';
