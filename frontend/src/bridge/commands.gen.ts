// Generated from the back end's command table (src/program/commands/command_table.cpp) by
// tools/command_contract at build time; do not edit. Every call of a back-end command goes
// through `commands`, so a name or an argument the table does not have is a type error.
import { invokeCommand } from './ipc';

/** The arguments of each command; an optional one the page lacks is sent as null. */
export type CommandArgs = {
  greet: { name: string };
  login: { username: string; password: string };
  logout: Record<string, never>;
  get_session: Record<string, never>;
  create_user: { req: Record<string, unknown> };
  list_users: Record<string, never>;
  change_password: { oldPassword: string; newPassword: string };
  persist_session_user_id: { userId: string };
  clear_persisted_session: Record<string, never>;
  restore_persisted_session: Record<string, never>;
  create_event: { name: string; date: string; coverImagePath?: string | null };
  get_event: { eventId: string };
  update_event: { eventId: string; request: Record<string, unknown> };
  delete_event: { eventId: string };
  get_events: { limit?: number | null; skip?: number | null };
  get_all_events: Record<string, never>;
  add_photos_to_event: { eventId: string; photoIds: string[] };
  remove_photos_from_event: { eventId: string; photoIds: string[] };
  search_events: { query: string; limit?: number | null };
  publish_event: { eventId: string };
  unpublish_event: { eventId: string };
  regenerate_share_tokens: { eventId: string };
  set_view_all_password: { eventId: string; password?: string | null };
  set_event_expiry: { eventId: string; expiresAt?: string | null };
  upload_photos: { eventId: string; filePaths: string[] };
  upload_photos_from_folder: { eventId: string; folderPath: string };
  get_photos: { eventId: string };
  get_event_folders: { eventId: string };
  rename_event_folder: { eventId: string; oldName: string; newName: string };
  delete_event_folder: { eventId: string; folderName: string };
  move_photos_to_folder: { eventId: string; photoIds: string[]; folderName?: string | null };
  upload_cover_image: { eventId: string; imageData: string; orientation: string };
  upload_cover_image_to_r2: { eventId: string; imagePath: string; imageType: string };
  delete_cover_image: { eventId: string; orientation: string };
  select_folder: Record<string, never>;
  select_files: Record<string, never>;
  get_file_info: { path: string };
  detect_faces_in_event: { eventId: string; forceReprocess: boolean };
  get_event_stats: { eventId: string };
  get_processed_photos: { eventId: string };
  get_processing_status: { eventId: string };
  cluster_faces_in_event: { eventId: string; similarityThreshold?: number | null };
  start_python_server: Record<string, never>;
  stop_python_server: Record<string, never>;
  restart_python_server: Record<string, never>;
  check_python_server: Record<string, never>;
  get_python_server_status: Record<string, never>;
  get_python_port: Record<string, never>;
  get_sidecar_event_progress: { eventId: string };
  enqueue_upload: { eventId: string; filePath: string; fileHash?: string | null; batchId?: string | null; folderName?: string | null; compressionQuality?: number | null };
  enqueue_folder_upload: { eventId: string; folderPath: string; recursive?: boolean | null; folderName?: string | null; compressionQuality?: number | null };
  enqueue_face_processing: { eventId: string; photoId: string; batchId?: string | null };
  enqueue_event_face_processing: { eventId: string; forceReprocess?: boolean | null };
  queue_status: Record<string, never>;
  get_queue_jobs: Record<string, never>;
  clear_completed: Record<string, never>;
  discard_held_jobs: Record<string, never>;
  pause_queue: { kind: string };
  resume_queue: { kind: string };
  cancel_job: { jobId: string };
  cancel_event_jobs: { eventId: string };
  force_abort_event: { eventId: string };
  set_concurrency: { kind: string; n: number };
  get_studio_settings: Record<string, never>;
  save_studio_settings: { studioName: string; studioLogoUrl?: string | null; primaryColor?: string | null };
  upload_studio_logo: { imageBytes: number[]; filename: string };
  delete_studio_logo: Record<string, never>;
  reset_studio_settings: Record<string, never>;
  get_r2_usage: Record<string, never>;
  get_r2_usage_detailed: Record<string, never>;
  get_all_invoices: Record<string, never>;
  get_pending_invoices: Record<string, never>;
  update_invoice_payment: { request: Record<string, unknown> };
  get_invoice_by_id: { invoiceId: string };
  get_payment_records: { invoiceId?: string | null };
  clear_all_r2_data: Record<string, never>;
  clear_mongodb_data: Record<string, never>;
  clear_qdrant_data: Record<string, never>;
  reset_all_data: Record<string, never>;
  get_mongo_stats: Record<string, never>;
  get_qdrant_stats: Record<string, never>;
};

export type CommandName = keyof CommandArgs;

/** Every command of the table, in its order. */
export const COMMAND_NAMES: readonly CommandName[] = [
  'greet',
  'login',
  'logout',
  'get_session',
  'create_user',
  'list_users',
  'change_password',
  'persist_session_user_id',
  'clear_persisted_session',
  'restore_persisted_session',
  'create_event',
  'get_event',
  'update_event',
  'delete_event',
  'get_events',
  'get_all_events',
  'add_photos_to_event',
  'remove_photos_from_event',
  'search_events',
  'publish_event',
  'unpublish_event',
  'regenerate_share_tokens',
  'set_view_all_password',
  'set_event_expiry',
  'upload_photos',
  'upload_photos_from_folder',
  'get_photos',
  'get_event_folders',
  'rename_event_folder',
  'delete_event_folder',
  'move_photos_to_folder',
  'upload_cover_image',
  'upload_cover_image_to_r2',
  'delete_cover_image',
  'select_folder',
  'select_files',
  'get_file_info',
  'detect_faces_in_event',
  'get_event_stats',
  'get_processed_photos',
  'get_processing_status',
  'cluster_faces_in_event',
  'start_python_server',
  'stop_python_server',
  'restart_python_server',
  'check_python_server',
  'get_python_server_status',
  'get_python_port',
  'get_sidecar_event_progress',
  'enqueue_upload',
  'enqueue_folder_upload',
  'enqueue_face_processing',
  'enqueue_event_face_processing',
  'queue_status',
  'get_queue_jobs',
  'clear_completed',
  'discard_held_jobs',
  'pause_queue',
  'resume_queue',
  'cancel_job',
  'cancel_event_jobs',
  'force_abort_event',
  'set_concurrency',
  'get_studio_settings',
  'save_studio_settings',
  'upload_studio_logo',
  'delete_studio_logo',
  'reset_studio_settings',
  'get_r2_usage',
  'get_r2_usage_detailed',
  'get_all_invoices',
  'get_pending_invoices',
  'update_invoice_payment',
  'get_invoice_by_id',
  'get_payment_records',
  'clear_all_r2_data',
  'clear_mongodb_data',
  'clear_qdrant_data',
  'reset_all_data',
  'get_mongo_stats',
  'get_qdrant_stats',
];

/** One typed call per command: `commands.get_event<EventResponse>({ eventId })`. */
export const commands = {
  greet: <T = unknown>(args: CommandArgs['greet']): Promise<T> => invokeCommand<T>('greet', args),
  login: <T = unknown>(args: CommandArgs['login']): Promise<T> => invokeCommand<T>('login', args),
  logout: <T = unknown>(args: CommandArgs['logout'] = {}): Promise<T> => invokeCommand<T>('logout', args),
  get_session: <T = unknown>(args: CommandArgs['get_session'] = {}): Promise<T> => invokeCommand<T>('get_session', args),
  create_user: <T = unknown>(args: CommandArgs['create_user']): Promise<T> => invokeCommand<T>('create_user', args),
  list_users: <T = unknown>(args: CommandArgs['list_users'] = {}): Promise<T> => invokeCommand<T>('list_users', args),
  change_password: <T = unknown>(args: CommandArgs['change_password']): Promise<T> => invokeCommand<T>('change_password', args),
  persist_session_user_id: <T = unknown>(args: CommandArgs['persist_session_user_id']): Promise<T> => invokeCommand<T>('persist_session_user_id', args),
  clear_persisted_session: <T = unknown>(args: CommandArgs['clear_persisted_session'] = {}): Promise<T> => invokeCommand<T>('clear_persisted_session', args),
  restore_persisted_session: <T = unknown>(args: CommandArgs['restore_persisted_session'] = {}): Promise<T> => invokeCommand<T>('restore_persisted_session', args),
  create_event: <T = unknown>(args: CommandArgs['create_event']): Promise<T> => invokeCommand<T>('create_event', args),
  get_event: <T = unknown>(args: CommandArgs['get_event']): Promise<T> => invokeCommand<T>('get_event', args),
  update_event: <T = unknown>(args: CommandArgs['update_event']): Promise<T> => invokeCommand<T>('update_event', args),
  delete_event: <T = unknown>(args: CommandArgs['delete_event']): Promise<T> => invokeCommand<T>('delete_event', args),
  get_events: <T = unknown>(args: CommandArgs['get_events'] = {}): Promise<T> => invokeCommand<T>('get_events', args),
  get_all_events: <T = unknown>(args: CommandArgs['get_all_events'] = {}): Promise<T> => invokeCommand<T>('get_all_events', args),
  add_photos_to_event: <T = unknown>(args: CommandArgs['add_photos_to_event']): Promise<T> => invokeCommand<T>('add_photos_to_event', args),
  remove_photos_from_event: <T = unknown>(args: CommandArgs['remove_photos_from_event']): Promise<T> => invokeCommand<T>('remove_photos_from_event', args),
  search_events: <T = unknown>(args: CommandArgs['search_events']): Promise<T> => invokeCommand<T>('search_events', args),
  publish_event: <T = unknown>(args: CommandArgs['publish_event']): Promise<T> => invokeCommand<T>('publish_event', args),
  unpublish_event: <T = unknown>(args: CommandArgs['unpublish_event']): Promise<T> => invokeCommand<T>('unpublish_event', args),
  regenerate_share_tokens: <T = unknown>(args: CommandArgs['regenerate_share_tokens']): Promise<T> => invokeCommand<T>('regenerate_share_tokens', args),
  set_view_all_password: <T = unknown>(args: CommandArgs['set_view_all_password']): Promise<T> => invokeCommand<T>('set_view_all_password', args),
  set_event_expiry: <T = unknown>(args: CommandArgs['set_event_expiry']): Promise<T> => invokeCommand<T>('set_event_expiry', args),
  upload_photos: <T = unknown>(args: CommandArgs['upload_photos']): Promise<T> => invokeCommand<T>('upload_photos', args),
  upload_photos_from_folder: <T = unknown>(args: CommandArgs['upload_photos_from_folder']): Promise<T> => invokeCommand<T>('upload_photos_from_folder', args),
  get_photos: <T = unknown>(args: CommandArgs['get_photos']): Promise<T> => invokeCommand<T>('get_photos', args),
  get_event_folders: <T = unknown>(args: CommandArgs['get_event_folders']): Promise<T> => invokeCommand<T>('get_event_folders', args),
  rename_event_folder: <T = unknown>(args: CommandArgs['rename_event_folder']): Promise<T> => invokeCommand<T>('rename_event_folder', args),
  delete_event_folder: <T = unknown>(args: CommandArgs['delete_event_folder']): Promise<T> => invokeCommand<T>('delete_event_folder', args),
  move_photos_to_folder: <T = unknown>(args: CommandArgs['move_photos_to_folder']): Promise<T> => invokeCommand<T>('move_photos_to_folder', args),
  upload_cover_image: <T = unknown>(args: CommandArgs['upload_cover_image']): Promise<T> => invokeCommand<T>('upload_cover_image', args),
  upload_cover_image_to_r2: <T = unknown>(args: CommandArgs['upload_cover_image_to_r2']): Promise<T> => invokeCommand<T>('upload_cover_image_to_r2', args),
  delete_cover_image: <T = unknown>(args: CommandArgs['delete_cover_image']): Promise<T> => invokeCommand<T>('delete_cover_image', args),
  select_folder: <T = unknown>(args: CommandArgs['select_folder'] = {}): Promise<T> => invokeCommand<T>('select_folder', args),
  select_files: <T = unknown>(args: CommandArgs['select_files'] = {}): Promise<T> => invokeCommand<T>('select_files', args),
  get_file_info: <T = unknown>(args: CommandArgs['get_file_info']): Promise<T> => invokeCommand<T>('get_file_info', args),
  detect_faces_in_event: <T = unknown>(args: CommandArgs['detect_faces_in_event']): Promise<T> => invokeCommand<T>('detect_faces_in_event', args),
  get_event_stats: <T = unknown>(args: CommandArgs['get_event_stats']): Promise<T> => invokeCommand<T>('get_event_stats', args),
  get_processed_photos: <T = unknown>(args: CommandArgs['get_processed_photos']): Promise<T> => invokeCommand<T>('get_processed_photos', args),
  get_processing_status: <T = unknown>(args: CommandArgs['get_processing_status']): Promise<T> => invokeCommand<T>('get_processing_status', args),
  cluster_faces_in_event: <T = unknown>(args: CommandArgs['cluster_faces_in_event']): Promise<T> => invokeCommand<T>('cluster_faces_in_event', args),
  start_python_server: <T = unknown>(args: CommandArgs['start_python_server'] = {}): Promise<T> => invokeCommand<T>('start_python_server', args),
  stop_python_server: <T = unknown>(args: CommandArgs['stop_python_server'] = {}): Promise<T> => invokeCommand<T>('stop_python_server', args),
  restart_python_server: <T = unknown>(args: CommandArgs['restart_python_server'] = {}): Promise<T> => invokeCommand<T>('restart_python_server', args),
  check_python_server: <T = unknown>(args: CommandArgs['check_python_server'] = {}): Promise<T> => invokeCommand<T>('check_python_server', args),
  get_python_server_status: <T = unknown>(args: CommandArgs['get_python_server_status'] = {}): Promise<T> => invokeCommand<T>('get_python_server_status', args),
  get_python_port: <T = unknown>(args: CommandArgs['get_python_port'] = {}): Promise<T> => invokeCommand<T>('get_python_port', args),
  get_sidecar_event_progress: <T = unknown>(args: CommandArgs['get_sidecar_event_progress']): Promise<T> => invokeCommand<T>('get_sidecar_event_progress', args),
  enqueue_upload: <T = unknown>(args: CommandArgs['enqueue_upload']): Promise<T> => invokeCommand<T>('enqueue_upload', args),
  enqueue_folder_upload: <T = unknown>(args: CommandArgs['enqueue_folder_upload']): Promise<T> => invokeCommand<T>('enqueue_folder_upload', args),
  enqueue_face_processing: <T = unknown>(args: CommandArgs['enqueue_face_processing']): Promise<T> => invokeCommand<T>('enqueue_face_processing', args),
  enqueue_event_face_processing: <T = unknown>(args: CommandArgs['enqueue_event_face_processing']): Promise<T> => invokeCommand<T>('enqueue_event_face_processing', args),
  queue_status: <T = unknown>(args: CommandArgs['queue_status'] = {}): Promise<T> => invokeCommand<T>('queue_status', args),
  get_queue_jobs: <T = unknown>(args: CommandArgs['get_queue_jobs'] = {}): Promise<T> => invokeCommand<T>('get_queue_jobs', args),
  clear_completed: <T = unknown>(args: CommandArgs['clear_completed'] = {}): Promise<T> => invokeCommand<T>('clear_completed', args),
  discard_held_jobs: <T = unknown>(args: CommandArgs['discard_held_jobs'] = {}): Promise<T> => invokeCommand<T>('discard_held_jobs', args),
  pause_queue: <T = unknown>(args: CommandArgs['pause_queue']): Promise<T> => invokeCommand<T>('pause_queue', args),
  resume_queue: <T = unknown>(args: CommandArgs['resume_queue']): Promise<T> => invokeCommand<T>('resume_queue', args),
  cancel_job: <T = unknown>(args: CommandArgs['cancel_job']): Promise<T> => invokeCommand<T>('cancel_job', args),
  cancel_event_jobs: <T = unknown>(args: CommandArgs['cancel_event_jobs']): Promise<T> => invokeCommand<T>('cancel_event_jobs', args),
  force_abort_event: <T = unknown>(args: CommandArgs['force_abort_event']): Promise<T> => invokeCommand<T>('force_abort_event', args),
  set_concurrency: <T = unknown>(args: CommandArgs['set_concurrency']): Promise<T> => invokeCommand<T>('set_concurrency', args),
  get_studio_settings: <T = unknown>(args: CommandArgs['get_studio_settings'] = {}): Promise<T> => invokeCommand<T>('get_studio_settings', args),
  save_studio_settings: <T = unknown>(args: CommandArgs['save_studio_settings']): Promise<T> => invokeCommand<T>('save_studio_settings', args),
  upload_studio_logo: <T = unknown>(args: CommandArgs['upload_studio_logo']): Promise<T> => invokeCommand<T>('upload_studio_logo', args),
  delete_studio_logo: <T = unknown>(args: CommandArgs['delete_studio_logo'] = {}): Promise<T> => invokeCommand<T>('delete_studio_logo', args),
  reset_studio_settings: <T = unknown>(args: CommandArgs['reset_studio_settings'] = {}): Promise<T> => invokeCommand<T>('reset_studio_settings', args),
  get_r2_usage: <T = unknown>(args: CommandArgs['get_r2_usage'] = {}): Promise<T> => invokeCommand<T>('get_r2_usage', args),
  get_r2_usage_detailed: <T = unknown>(args: CommandArgs['get_r2_usage_detailed'] = {}): Promise<T> => invokeCommand<T>('get_r2_usage_detailed', args),
  get_all_invoices: <T = unknown>(args: CommandArgs['get_all_invoices'] = {}): Promise<T> => invokeCommand<T>('get_all_invoices', args),
  get_pending_invoices: <T = unknown>(args: CommandArgs['get_pending_invoices'] = {}): Promise<T> => invokeCommand<T>('get_pending_invoices', args),
  update_invoice_payment: <T = unknown>(args: CommandArgs['update_invoice_payment']): Promise<T> => invokeCommand<T>('update_invoice_payment', args),
  get_invoice_by_id: <T = unknown>(args: CommandArgs['get_invoice_by_id']): Promise<T> => invokeCommand<T>('get_invoice_by_id', args),
  get_payment_records: <T = unknown>(args: CommandArgs['get_payment_records'] = {}): Promise<T> => invokeCommand<T>('get_payment_records', args),
  clear_all_r2_data: <T = unknown>(args: CommandArgs['clear_all_r2_data'] = {}): Promise<T> => invokeCommand<T>('clear_all_r2_data', args),
  clear_mongodb_data: <T = unknown>(args: CommandArgs['clear_mongodb_data'] = {}): Promise<T> => invokeCommand<T>('clear_mongodb_data', args),
  clear_qdrant_data: <T = unknown>(args: CommandArgs['clear_qdrant_data'] = {}): Promise<T> => invokeCommand<T>('clear_qdrant_data', args),
  reset_all_data: <T = unknown>(args: CommandArgs['reset_all_data'] = {}): Promise<T> => invokeCommand<T>('reset_all_data', args),
  get_mongo_stats: <T = unknown>(args: CommandArgs['get_mongo_stats'] = {}): Promise<T> => invokeCommand<T>('get_mongo_stats', args),
  get_qdrant_stats: <T = unknown>(args: CommandArgs['get_qdrant_stats'] = {}): Promise<T> => invokeCommand<T>('get_qdrant_stats', args),
};
