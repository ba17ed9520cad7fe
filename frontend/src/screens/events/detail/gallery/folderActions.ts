// What the gallery does to folders and to where photos sit: move, rename, remove. Each is a
// mutation of its own, whose pending state is the dialog's busy state, and each reads the photos
// again once it is done.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { commands } from '../../../../bridge/commands';
import { queryKeys } from '../../../../bridge/queryClient';

export function useFolderActions(eventId: string) {
  const qc = useQueryClient();
  const refresh = () => qc.invalidateQueries({ queryKey: queryKeys.photos(eventId) });
  const move = useMutation({
    mutationFn: ({ photoIds, folderName }: { photoIds: string[]; folderName: string | null }) =>
      commands.move_photos_to_folder({ eventId, photoIds, folderName }),
    onSuccess: refresh,
  });
  const rename = useMutation({
    mutationFn: ({ oldName, newName }: { oldName: string; newName: string }) =>
      commands.rename_event_folder({ eventId, oldName, newName }),
    onSuccess: refresh,
  });
  const remove = useMutation({
    mutationFn: (folderName: string) => commands.delete_event_folder({ eventId, folderName }),
    onSuccess: refresh,
  });
  return { move, rename, remove };
}
