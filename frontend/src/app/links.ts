// Outside addresses the page opens; they belong to the deployment.
export const SITE_URL = 'https://veldana.app';
export const FORGOT_PASSWORD_URL = `${SITE_URL}/forgot-password`;
export const REGISTER_URL = `${SITE_URL}/register`;
export const COMPANY_URL = 'https://quillmar.com';
